// Versions as the update service writes them. Input: two versions separated by a line end; the
// order between them must be a total order consistent with equality.
#include "check.h"
#include "update/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  const std::string_view first = fuzz::take_until(input, '\n');
  const auto a = update::parse_version(first);
  const auto b = update::parse_version(input);
  if (a) {
    fuzz::check((*a <=> *a) == std::strong_ordering::equal, "a version equals itself");
  } else {
    fuzz::check(!a.error().empty(), "a refused version says why");
  }
  if (a && b) {
    const auto ab = *a <=> *b;
    const auto ba = *b <=> *a;
    fuzz::check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "order is antisymmetric");
    fuzz::check((ab == 0) == (*a == *b), "equal in order means equal");
  }
  return 0;
}
