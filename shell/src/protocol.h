#pragma once
// The wire rules of the page bridge (bridge.js), kept apart from any engine so they can be
// checked on their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/shell.h"

namespace shell::detail {

using base::Result;

// Names that go into scripts as they are must pass here first: why `names` cannot be used.
[[nodiscard]] Result<void> check_page_names(const PageNames& names);

// What a page passes for a Channel: "<tag>:<document token>:<id>" (tag: PageNames::channel_tag).
struct ChannelHandle {
  std::string token;  // [a-z0-9]{1,64}
  std::uint64_t id = 0;
};
[[nodiscard]] Result<ChannelHandle> parse_channel_handle(const nlohmann::json& value,
                                                         std::string_view tag);
// Why `value` is not a channel the calling document passed.
[[nodiscard]] std::string not_a_channel_text(const nlohmann::json& value);
// The channels the bridge passed with a call, listed in the call's URL as
// "?channels=<document token>:<id>,<id>..."; malformed entries are left out.
[[nodiscard]] std::vector<ChannelHandle> call_channels(std::string_view uri);
// The same list on its own: "<document token>:<id>,<id>...".
[[nodiscard]] std::vector<ChannelHandle> channel_list(std::string_view text);

// Whether `text` is exactly one JSON value. An array of integers written without spaces (every
// frame message) is recognised in one pass; anything else goes through the full JSON reader.
[[nodiscard]] bool is_json(std::string_view text);

// One message for a channel, already valid JSON.
struct Delivery {
  std::uint64_t channel = 0;
  std::uint64_t index = 0;
  std::string json;
};
// The script that hands `batch` to the document named `token` through the bridge's global
// `global`; every item's json is inserted as a literal, so it must be valid JSON.
[[nodiscard]] std::string delivery_script(std::string_view global, std::string_view token,
                                          const std::vector<Delivery>& batch);
// The same script for a batch already written as JSON text: [[channel, index, message], ...].
[[nodiscard]] std::string delivery_script_of_text(std::string_view global, std::string_view token,
                                                  std::string_view batch_json);

// The command name of an ipc request path ("/app.version" → "app.version"), percent-decoded.
[[nodiscard]] std::optional<std::string> command_from_path(std::string_view path);

// `text` with its %XX escapes decoded; nullopt when an escape is cut short or not hexadecimal.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

// The arguments the bridge writes into a call's URL: "args=<percent-encoded JSON text>" for an
// argument object, "bytes=1" for a raw byte payload (whose bytes no command reads). The bridge
// sends no request body: a body's kind cannot be told from the headers, and reading some kinds
// (a Blob) brings the web engine down, so engines need never read one.
struct UrlArgs {
  std::string content_type;  // as a body of the same kind would carry: text, or none for bytes
  std::string text;
};
// nullopt when the URL carries no arguments; an error when they cannot be read or are longer
// than kMaxArgsBytes.
[[nodiscard]] std::optional<Result<UrlArgs>> url_args(std::string_view uri);

// A call's body: a JSON object (text) or raw bytes (no text type).
struct Body {
  bool bytes = false;
  nlohmann::json args;  // valid when !bytes
};
// Decodes a request body by its content type. An empty text body is an empty object; a body that
// is not JSON, JSON other than an object, or JSON nested deeper than kMaxArgsDepth is an error
// with a reason.
[[nodiscard]] Result<Body> decode_body(std::string_view content_type, std::string_view data);

// The built-in commands answering the application's identity.
[[nodiscard]] std::vector<std::pair<std::string, CommandHandler>> app_info_commands(AppInfo info);

// A call that came as a web message (engines whose bridge posts calls instead of fetching them):
//   {"call": <number>, "token": "<document token>", "name": "<command>",
//    "body": "<the arguments as JSON text>" | "bytes": [<0..255>...], "channels": "<list>"}
// "channels" is channel_list's text; absent when the call passes none.
struct MessageCall {
  std::string token;
  std::uint64_t id = 0;
  std::string name;
  bool bytes = false;
  std::string body;  // JSON text, or the raw bytes
  std::vector<ChannelHandle> channels;
};
// Why `json` is not such a call, when it is not.
[[nodiscard]] Result<MessageCall> parse_message_call(std::string_view json);
// The script that settles call `id` of the document `token` through the bridge's global: `json`
// (valid JSON) resolves it when `resolved`, rejects it otherwise.
[[nodiscard]] std::string answer_script(std::string_view global, std::string_view token,
                                        std::uint64_t id, bool resolved, std::string_view json);
// The origin a document at `uri` calls with, spelt as an engine writes an Origin header:
// "scheme://host[:port]" for http and https (scheme and host in lower case, no user, no default
// port); "null" for every other address (about:, data:, file:, blob: ...), an opaque origin.
[[nodiscard]] std::string origin_of_document(std::string_view uri);

// A page's arguments nest at most this deep; anything that walks them recursively stays well
// within the main thread's stack.
inline constexpr std::size_t kMaxArgsDepth = 128;
// A page's arguments are at most this long as JSON text: far above any real call, and short
// enough that their percent-encoded form (at most three times as long) stays a URL that every
// engine carries.
inline constexpr std::size_t kMaxArgsBytes = 256 * 1024;

// Answer texts are always valid UTF-8: anything that is not (it can only come from outside) is
// written as U+FFFD instead of failing.
template <class Json>
[[nodiscard]] std::string answer_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The start of `value` as compact JSON, at most about `limit` bytes, "…" marking a cut. Walks the
// value without recursion, so any value a page can send may be shown in a refusal text.
[[nodiscard]] std::string excerpt(const nlohmann::json& value, std::size_t limit = 80);

// Texts of calls refused before any handler runs.
[[nodiscard]] std::string not_allowed_text(std::string_view name);
[[nodiscard]] std::string not_found_text(std::string_view name);
// A name that is not UTF-8 is refused with this text whoever calls; its bytes are never echoed.
inline constexpr std::string_view kNameNotUtf8 = "Command name is not valid UTF-8";
// The answer (status 500) of a call whose handler failed in a way it did not report.
[[nodiscard]] std::string failed_unexpectedly_text(std::string_view name);

}  // namespace shell::detail
