// The update service's release description (the body of a 2xx answer, up to its 1 MiB bound),
// then what the updater does with an accepted one: write it out again as the page receives it
// ("rawJson"), choose this build's package and decide whether it is offered.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "check.h"
#include "update/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::text(data, size);
  const auto release = update::parse_release(body);
  (void)update::check_rfc3339(body);
  if (!release) {
    fuzz::check(!release.error().empty(), "a refused release says why");
    return 0;
  }
  // Written as the answer to the page writes it: recursively, so the depth bound must hold.
  const std::string raw =
      release->raw.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  fuzz::check(nlohmann::json::accept(raw), "the release written out is one JSON value");
  const update::BuildInfo build{"0.1.4", "linux", "x86_64", "deb"};
  for (const auto& target : {std::optional<std::string>(), std::optional<std::string>("win")}) {
    const auto keys = update::platform_keys(build, target);
    const auto chosen = update::choose_package(*release, keys, target.has_value());
    if (chosen) {
      fuzz::check(
          chosen->key.empty() || std::find(keys.begin(), keys.end(), chosen->key) != keys.end(),
          "the chosen key is one that was asked for");
    }
  }
  const auto current = update::parse_version(build.current_version);
  fuzz::check(current.has_value(), "this build's version parses");
  (void)update::should_offer(*current, release->version, false);
  (void)update::should_offer(*current, release->version, true);
  if (release->pub_date) {
    fuzz::check(update::check_rfc3339(*release->pub_date).has_value(),
                "an accepted date is a valid date");
  }
  return 0;
}
