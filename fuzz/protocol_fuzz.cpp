// The call endpoint's request decoding, as a page controls it: the command name from the request
// path and the texts that name it, written out as answers are; the arguments from the URL; the
// body by each content type a fetch may carry, and every argument read as a channel handle.
// Input: the path, a line end, the body (also read as a URL's query).
#include <string>

#include "base/text_checks.h"
#include "check.h"
#include "protocol.h"

namespace {

using shell::detail::parse_channel_handle;

// The tag the program's pages write channels with.
constexpr std::string_view kTag = "__QUORVANE_CHANNEL__";

void check_handle(const nlohmann::json& value) {
  const auto handle = parse_channel_handle(value, kTag);
  if (!handle) {
    fuzz::check(!handle.error().empty(), "a refused handle says why");
    return;
  }
  fuzz::check(!handle->token.empty() && handle->token.size() <= 64, "token length");
  fuzz::check(handle->id != 0, "channel ids start at 1");
  // An accepted handle is one the page bridge could have written: it reads back the same.
  const auto again = parse_channel_handle(
      std::string(kTag) + ":" + handle->token + ":" + std::to_string(handle->id), kTag);
  fuzz::check(again && again->token == handle->token && again->id == handle->id,
              "handle round trip");
}

// What an answer carrying `value` would hold: valid UTF-8 and one JSON value, always.
void check_answer(const nlohmann::json& value) {
  const std::string text = shell::detail::answer_text(value);
  fuzz::check(base::valid_utf8(text), "an answer text is UTF-8");
  fuzz::check(nlohmann::json::accept(text), "an answer is one JSON value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  const std::string_view path = fuzz::take_until(input, '\n');
  const std::string_view body = input;

  if (const auto name = shell::detail::command_from_path(path)) {
    fuzz::check(name->size() <= path.size(), "a decoded name is never longer than its path");
    if (path.find('%') == std::string_view::npos) {
      fuzz::check(*name == (path.starts_with('/') ? path.substr(1) : path), "plain names as sent");
    }
    // The core names only a UTF-8 name in its texts; the others get one fixed text.
    if (base::valid_utf8(*name)) {
      check_answer(shell::detail::not_found_text(*name));
      check_answer(shell::detail::not_allowed_text(*name));
      check_answer(shell::detail::failed_unexpectedly_text(*name));
    }
  }
  check_answer(nlohmann::json(std::string(shell::detail::kNameNotUtf8)));

  if (const auto in_url = shell::detail::url_args("ipc://localhost/x?" + std::string(body))) {
    if (*in_url) {
      fuzz::check((*in_url)->text.size() <= 3 * shell::detail::kMaxArgsBytes,
                  "arguments from the URL are bounded");
      const auto decoded = shell::detail::decode_body((*in_url)->content_type, (*in_url)->text);
      if (decoded && !decoded->bytes) check_answer(decoded->args);
    } else {
      check_answer(in_url->error());
    }
  }

  for (const std::string_view type :
       {"application/json", "text/plain;charset=UTF-8", "application/octet-stream", ""}) {
    const auto decoded = shell::detail::decode_body(type, body);
    if (!decoded) continue;
    if (decoded->bytes) continue;
    fuzz::check(decoded->args.is_object(), "decoded arguments are an object");
    fuzz::check(body.size() <= shell::detail::kMaxArgsBytes, "decoded arguments are bounded");
    for (const auto& [key, value] : decoded->args.items()) check_handle(value);
    check_answer(decoded->args);
    check_answer(shell::detail::excerpt(decoded->args));
  }
  check_handle(nlohmann::json(std::string(body)));
  return 0;
}
