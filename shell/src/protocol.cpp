/*
 * Turns what a page sends into checked calls, and turns answers and channel deliveries into
 * scripts for the page's bridge. A call arrives either spread over an address (command in the
 * path, arguments and channels in the query) or as one JSON message; both ways share the same
 * token and channel-list rules. Argument text is decoded separately, with its size and nesting
 * checked before parsing. Nothing here keeps state between calls, and bad input comes back as a
 * failed Result, a nullopt or an empty list, depending on the function.
 */
#include "protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>

#include "base/text_checks.h"

namespace shell::detail {
namespace {

// A call's message carries its arguments as text; anything larger than this is not a call.
constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;

// Tokens of these characters need no escaping between the quotes of a script, and cannot contain
// the ':' that ends a token in a channel handle.
bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Returns -1 for a character that is no hex digit, which percent_decode tests before combining two
// values.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "[]" or "[i,i,...]" with each i an integer as JSON writes it (-?(0|[1-9][0-9]*)), no spaces.
// Text of this shape is valid JSON; text of any other shape may still be.
bool plain_integer_array(std::string_view text) {
  const std::size_t n = text.size();
  if (n < 2 || text.front() != '[' || text.back() != ']') return false;
  if (n == 2) return true;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 1;
  for (;;) {
    if (text[i] == '-') ++i;
    if (!digit(text[i])) return false;
    // A leading zero must stand alone: in "[01]" the '1' after it is neither the closing bracket
    // nor a comma, so the text is refused here.
    if (text[i] == '0') {
      ++i;
    } else {
      while (digit(text[i])) ++i;
    }
    // text[n - 1] is ']', so every read above stops there at the latest.
    if (i == n - 1) return true;
    if (text[i] != ',') return false;
    ++i;
  }
}

}  // namespace

bool is_json(std::string_view text) {
  // The scan settles plain integer arrays without the general parser. Its refusal decides nothing,
  // so any other text still goes to accept().
  return plain_integer_array(text) || nlohmann::json::accept(text);
}

// Walks the value with a stack of its own instead of recursion and stops once the text passes the
// limit, so a huge container is not written out in full. With limit 5, [1,20,300] grows to
// "[1,20,300", is cut to "[1,20" and gets the ellipsis, whose bytes come on top of the limit.
std::string excerpt(const nlohmann::json& value, std::size_t limit) {
  using Json = nlohmann::json;
  // Each frame is a container being written and the position of its next member.
  struct Frame {
    // Points into the caller's value, which must stay unchanged while the stack is in use.
    const Json* container;
    Json::const_iterator next;
  };
  std::string out;
  std::vector<Frame> stack;
  const auto scalar = [](const Json& v) { return answer_text(v); };
  // Writes `v`: a scalar whole, a container's opening mark (its members follow from the stack).
  const auto open = [&](const Json& v) {
    if (v.is_array() || v.is_object()) {
      out += v.is_array() ? '[' : '{';
      stack.push_back({&v, v.cbegin()});
    } else {
      out += scalar(v);
    }
  };
  open(value);
  while (!stack.empty() && out.size() <= limit) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    // The position advances before open() runs, because open() may push onto the stack and leave
    // `top` dangling.
    const auto member = top.next++;
    if (top.container->is_object()) out += scalar(Json(member.key())) + ':';
    open(*member);
  }
  if (out.size() > limit) {
    // Cut on a character boundary of the UTF-8 text.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "…";
  }
  return out;
}

// Checks the names in order and reports the first that does not fit. The global name matters most
// here: begin_bridge_call writes it into script text as it stands, so it has to be a plain ASCII
// identifier.
Result<void> check_page_names(const PageNames& names) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto identifier = [&](std::string_view s) {
    return !s.empty() && !digit(s.front()) && std::ranges::all_of(s, [&](char c) {
      return letter(c) || digit(c) || c == '_' || c == '$';
    });
  };
  const auto word = [&](std::string_view s, std::string_view more) {
    return !s.empty() && std::ranges::all_of(s, [&](char c) {
      return letter(c) || digit(c) || more.find(c) != std::string_view::npos;
    });
  };
  const auto bad = [](std::string_view what, std::string_view value) {
    return base::fail("the page name " + std::string(what) + " \"" + std::string(value) +
                      "\" cannot be used");
  };
  if (!identifier(names.global)) return bad("global", names.global);
  // An empty alias is allowed and means there is none; one equal to the global is refused.
  if (!names.alias.empty() && (!identifier(names.alias) || names.alias == names.global))
    return bad("alias", names.alias);
  if (!word(names.channel_tag, "_")) return bad("channel_tag", names.channel_tag);
  if (!word(names.network_event, "-_")) return bad("network_event", names.network_event);
  return {};
}

// Reads "tag:token:id". With the tag "ch", the text "ch:ab12:7" leaves "ab12:7" after the prefix;
// the colon at 4 gives the token "ab12", and the rest gives id 7. Every refusal carries the same
// text, which quotes the value found.
Result<ChannelHandle> parse_channel_handle(const nlohmann::json& value, std::string_view tag) {
  auto not_a_channel = [&] { return base::fail(not_a_channel_text(value)); };
  if (!value.is_string()) return not_a_channel();
  const std::string& text = value.get_ref<const std::string&>();
  std::string_view rest = text;
  if (!rest.starts_with(tag) || !rest.substr(tag.size()).starts_with(':')) return not_a_channel();
  rest.remove_prefix(tag.size() + 1);
  const auto colon = rest.find(':');
  // The colon's position is also the token's length, so this keeps tokens between 1 and 64
  // characters.
  if (colon == std::string_view::npos || colon == 0 || colon > 64) return not_a_channel();
  ChannelHandle handle;
  handle.token = std::string(rest.substr(0, colon));
  for (char c : handle.token) {
    if (!token_char(c)) return not_a_channel();
  }
  const std::string_view digits = rest.substr(colon + 1);
  // Fifteen digits reach at most 999,999,999,999,999, which is below 2^53, so a script number can
  // hold every accepted id exactly.
  if (digits.empty() || digits.size() > 15) return not_a_channel();
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), handle.id);
  // The whole text must be consumed, otherwise "7x" would pass as 7. Zero is not a valid id.
  if (ec != std::errc() || end != digits.data() + digits.size() || handle.id == 0) {
    return not_a_channel();
  }
  return handle;
}

namespace {

// Starts a script that calls the bridge's `method` for the document `token`, when the document
// has the bridge: `window.G&&window.G.method("token",`.
void begin_bridge_call(std::string& script, std::string_view global, std::string_view method,
                       std::string_view token) {
  // The `window.G&&` guard makes the script do nothing in a document without the bridge. Neither
  // the global nor the token is escaped, so both must already have passed their character checks.
  // The caller adds the remaining arguments and the closing parenthesis.
  script += "window.";
  script += global;
  script += "&&window.";
  script += global;
  script += '.';
  script += method;
  script += "(\"";
  script += token;
  script += "\",";
}

// Writes each delivery as [channel,index,value]; channel 3, index 0 and the text 5 give [[3,0,5]].
// The value's text is inserted unchanged, so it must already be complete JSON, or the whole script
// fails to parse.
void append_batch(std::string& out, const std::vector<Delivery>& batch) {
  out += '[';
  bool first = true;
  for (const auto& d : batch) {
    if (!first) out += ',';
    first = false;
    out += '[';
    out += std::to_string(d.channel);
    out += ',';
    out += std::to_string(d.index);
    out += ',';
    out += d.json;
    out += ']';
  }
  out += ']';
}

std::size_t batch_size(const std::vector<Delivery>& batch) {
  std::size_t size = 2;
  // The 48 covers two 64-bit numbers of up to 20 digits each and five brackets and commas, 45 in
  // all. It only sizes a reservation.
  for (const auto& d : batch) size += d.json.size() + 48;
  return size;
}

}  // namespace

// For token "t1" and global G the result looks like window.G&&window.G.__deliver("t1",[[3,0,5]]).
std::string delivery_script(std::string_view global, std::string_view token,
                            const std::vector<Delivery>& batch) {
  std::string script;
  script.reserve(64 + 2 * global.size() + token.size() + batch_size(batch));
  begin_bridge_call(script, global, "__deliver", token);
  append_batch(script, batch);
  script += ')';
  return script;
}

// Same call as delivery_script, for a batch whose JSON array text has already been built; that
// text is not checked here.
std::string delivery_script_of_text(std::string_view global, std::string_view token,
                                    std::string_view batch_json) {
  std::string script;
  script.reserve(64 + 2 * global.size() + token.size() + batch_json.size());
  begin_bridge_call(script, global, "__deliver", token);
  script += batch_json;
  script += ')';
  return script;
}

// Decodes %XX pairs and leaves everything else as it is, so '+' stays a plus sign. "%2F" becomes 2
// * 16 + 15 = 47, a slash. The result may hold any byte, including zero, and is not checked to be
// UTF-8.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: "%4" at the end of the text fails the whole decoding.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Only one leading slash is dropped, and decoding comes after that, so a name may itself contain
// slashes. An empty path and a broken escape both give nullopt.
std::optional<std::string> command_from_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  return percent_decode(path);
}

// The two layers of the result differ: nullopt means the address says nothing about arguments,
// while a failed Result means it carries arguments that cannot be used. The first parameter that
// matches decides, and later ones are not read.
std::optional<Result<UrlArgs>> url_args(std::string_view uri) {
  const auto query = uri.find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(query + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    // Moves on before the part is examined, so the `continue` below cannot loop on the same
    // parameter.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Must match exactly; "bytes=10" is passed over like any unknown parameter.
    if (part == "bytes=1") return Result<UrlArgs>(UrlArgs{});
    if (!part.starts_with("args=")) continue;
    part.remove_prefix(5);
    // Checked before decoding: the decoded text is never longer than a third of this.
    if (part.size() > 3 * kMaxArgsBytes) {
      return Result<UrlArgs>(
          base::fail("the arguments are larger than " + std::to_string(kMaxArgsBytes) + " bytes"));
    }
    auto text = percent_decode(part);
    if (!text) return Result<UrlArgs>(base::fail("the arguments are not valid JSON"));
    return Result<UrlArgs>(UrlArgs{"text/plain;charset=UTF-8", std::move(*text)});
  }
  return std::nullopt;
}

// Only the two text types are parsed, matched by prefix so that parameters such as
// ";charset=UTF-8" may follow. For any other type the body is just marked as bytes and the data is
// not copied into it, so the caller has to take it from its own copy.
Result<Body> decode_body(std::string_view content_type, std::string_view data) {
  Body body;
  if (!content_type.starts_with("text/plain") && !content_type.starts_with("application/json")) {
    body.bytes = true;
    return body;
  }
  // A call without arguments counts as one with an empty object, so handlers see an object in
  // either case.
  if (data.empty()) {
    body.args = nlohmann::json::object();
    return body;
  }
  if (data.size() > kMaxArgsBytes) {
    return base::fail("the arguments are larger than " + std::to_string(kMaxArgsBytes) + " bytes");
  }
  // Nesting is measured on the text, before the parser builds a tree from it.
  if (base::json_nesting_depth(data) > kMaxArgsDepth) {
    return base::fail("the arguments are nested more than " + std::to_string(kMaxArgsDepth) +
                      " levels deep");
  }
  body.args = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (body.args.is_discarded()) return base::fail("the arguments are not valid JSON");
  if (!body.args.is_object()) {
    return base::fail("the arguments must be a JSON object, found " +
                      std::string(body.args.type_name()));
  }
  return body;
}

// Each handler owns a copy of its string, so the handlers can outlive `info`. The copy is const
// inside the handler and therefore remains for the next call.
std::vector<std::pair<std::string, CommandHandler>> app_info_commands(AppInfo info) {
  auto answer = [](std::string value) -> CommandHandler {
    return [value = std::move(value)](Invocation& call) {
      call.resolve(value);
      return true;
    };
  };
  return {
      {"app.name", answer(info.name)},
      {"app.version", answer(info.version)},
      {"app.identifier", answer(info.identifier)},
      {"app.shell_version", answer(kShellVersion)},
      {"app.bundle_type", answer(info.bundle_type)},
  };
}

std::string not_allowed_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string failed_unexpectedly_text(std::string_view name) {
  return "Command " + std::string(name) + " failed unexpectedly";
}

// The value comes from the page and may be of any size; excerpt() keeps the message short.
std::string not_a_channel_text(const nlohmann::json& value) {
  return "expected a Channel created by this page, found " + excerpt(value);
}

// Reads "token:id,id,..." under the same limits as parse_channel_handle, but leniently: a bad
// token gives an empty list, and a bad id is skipped while the others stay. "ab:3,x,0,12" yields
// channels 3 and 12 of token "ab". Repeated ids are kept.
std::vector<ChannelHandle> channel_list(std::string_view text) {
  std::vector<ChannelHandle> channels;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 64) return channels;
  const std::string_view token = text.substr(0, colon);
  if (!std::ranges::all_of(token, token_char)) return channels;
  std::string_view ids = text.substr(colon + 1);
  while (!ids.empty()) {
    const auto comma = ids.find(',');
    const std::string_view digits = ids.substr(0, comma);
    ids = comma == std::string_view::npos ? std::string_view() : ids.substr(comma + 1);
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec == std::errc() && end == digits.data() + digits.size() && id != 0 &&
        digits.size() <= 15) {
      channels.push_back(ChannelHandle{std::string(token), id});
    }
  }
  return channels;
}

// Collects the lists of all "channels=" parameters in the query, in order. The values are not
// percent-decoded, so colons and commas must appear literally: "3%2C4" is one bad id and is
// skipped.
std::vector<ChannelHandle> call_channels(std::string_view uri) {
  std::vector<ChannelHandle> channels;
  const auto query = uri.find('?');
  if (query == std::string_view::npos) return channels;
  std::string_view rest = uri.substr(query + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  constexpr std::string_view kKey = "channels=";
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (!part.starts_with(kKey)) continue;
    part.remove_prefix(kKey.size());
    std::ranges::move(channel_list(part), std::back_inserter(channels));
  }
  return channels;
}

// Checks the fields one after another and fails at the first that does not fit. A body given as
// text is handed on without being parsed.
Result<MessageCall> parse_message_call(std::string_view json) {
  // The outer message is small; anything deeper than a call can be is refused unread.
  if (json.size() > kMaxMessageBytes) return base::fail("the message is too large");
  // Two levels are all a call needs: the object itself and the array under "bytes".
  if (base::json_nesting_depth(json) > 2) return base::fail("the message is not a call");
  const auto message = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, invalid JSON yields a discarded value, which is no object and so is
  // refused here as well.
  if (!message.is_object()) return base::fail("the message is not a call");
  MessageCall call;
  const auto id = message.find("call");
  // The unsigned test also turns away negative numbers and fractions.
  if (id == message.end() || !id->is_number_unsigned() || *id == 0)
    return base::fail("the call has no number");
  call.id = id->get<std::uint64_t>();
  // Up to 2^53, a script number represents every integer exactly, so the answer can name the same
  // call.
  if (call.id > (std::uint64_t{1} << 53)) return base::fail("the call has no number");
  const auto token = message.find("token");
  if (token == message.end() || !token->is_string()) return base::fail("the call has no token");
  call.token = token->get<std::string>();
  if (call.token.empty() || call.token.size() > 64 || !std::ranges::all_of(call.token, token_char))
    return base::fail("the call has no token");
  const auto name = message.find("name");
  if (name == message.end() || !name->is_string()) return base::fail("the call has no name");
  call.name = name->get<std::string>();
  const auto body = message.find("body");
  const auto bytes = message.find("bytes");
  // Exactly one of the two must be present; a message with both "body" and "bytes" falls through
  // to the error.
  if (body != message.end() && body->is_string() && bytes == message.end()) {
    call.body = body->get<std::string>();
  } else if (bytes != message.end() && bytes->is_array() && body == message.end()) {
    call.bytes = true;
    call.body.reserve(bytes->size());
    for (const auto& b : *bytes) {
      // The range is tested on the wide value before narrowing, since 256 would otherwise turn
      // into 0.
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
        return base::fail("the call's bytes are not bytes");
      call.body += static_cast<char>(b.get<std::uint8_t>());
    }
  } else {
    return base::fail("the call has no arguments");
  }
  if (const auto channels = message.find("channels"); channels != message.end()) {
    // A value that is no string fails the call, but a string that is no valid list just gives no
    // channels.
    if (!channels->is_string()) return base::fail("the call's channels are not a list");
    call.channels = channel_list(channels->get<std::string>());
    // Channels of another document are not this call's to pass.
    std::erase_if(call.channels, [&](const ChannelHandle& c) { return c.token != call.token; });
  }
  return call;
}

// For call 7 this gives window.G&&window.G.__answer("t1",7,true,5). As with deliveries, `json` is
// inserted unchanged and must be complete JSON.
std::string answer_script(std::string_view global, std::string_view token, std::uint64_t id,
                          bool resolved, std::string_view json) {
  std::string script;
  script.reserve(64 + 2 * global.size() + token.size() + json.size());
  begin_bridge_call(script, global, "__answer", token);
  script += std::to_string(id);
  script += resolved ? ",true," : ",false,";
  script += json;
  script += ')';
  return script;
}

std::string origin_of_document(std::string_view uri) {
  constexpr std::string_view kOpaque = "null";
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos) return std::string(kOpaque);
  std::string scheme(uri.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https" && scheme != "http") return std::string(kOpaque);
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return std::string(kOpaque);
  rest.remove_prefix(2);
  // A backslash ends the authority too, as browsers treat it like a slash in http and https
  // addresses.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // The last '@' counts, so one inside the user part does not end up in the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 host has colons of its own, so only a colon after the bracket starts a port:
  // "[::1]:8080" splits there, while "[::1]" has no port.
  const auto bracket = authority.rfind(']');
  const auto port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    port = authority.substr(port_colon + 1);
  }
  // An empty port passes, so "host:" is treated like "host".
  if (host.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(kOpaque);
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (port == (scheme == "https" ? "443" : "80")) port = {};
  std::string origin = scheme + "://";
  for (const char c : host)
    origin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!port.empty()) {
    origin += ':';
    origin += port;
  }
  return origin;
}

}  // namespace shell::detail
