#include "dispatcher.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include "audio.h"
#include "capture/probe.h"
#include "tray.h"

namespace quorvane {
namespace {

using nlohmann::json;

constexpr std::string_view kExpectedString = "a string";
constexpr std::string_view kExpectedU64 = "u64";

// The shortest text that reads back as `v` (to_chars' round-trip form), with a decimal point
// added to an integral value so that it still reads as floating point.
template <class F>
std::string shortest(F v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // 'n': inf, nan
  return s;
}

// The JSON reader's naming of a value in a mismatch.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + shortest(v.get<double>()) + "`";
    case json::value_t::string:
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::object:
    case json::value_t::discarded:
      break;
  }
  return "map";
}

// One call being decoded: each reader answers the value or, having rejected the call, nothing.
class Decoder {
 public:
  explicit Decoder(shell::Invocation& call) : call_(call) {}

  // The value under `key`; absent when the key is missing or the arguments are no object. A
  // bytes body rejects the call (every command that reads a key needs a JSON object).
  std::optional<const json*> lookup(std::string_view key) {
    const json* args = call_.args();
    if (args == nullptr) {
      reject(key, bytes_payload_text(call_.name(), key));
      return std::nullopt;
    }
    if (!args->is_object()) return static_cast<const json*>(nullptr);
    const auto it = args->find(key);
    return it == args->end() ? nullptr : &*it;
  }

  // Required text.
  std::optional<std::string> text(std::string_view key) {
    const auto v = lookup(key);
    if (!v) return std::nullopt;
    if (*v == nullptr) return fail(key, missing_key_text(call_.name(), key));
    if (!(*v)->is_string()) return fail(key, wrong_kind_text(**v, kExpectedString));
    return (*v)->get<std::string>();
  }

  // Optional text: absent or null is "not given".
  std::optional<std::optional<std::string>> optional_text(std::string_view key) {
    const auto v = lookup(key);
    if (!v) return std::nullopt;
    if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>();
    if (!(*v)->is_string()) return fail(key, wrong_kind_text(**v, kExpectedString));
    return std::optional((*v)->get<std::string>());
  }

  // Optional unsigned 64-bit integer: absent or null is "not given"; negative integers and
  // floating-point numbers (a fraction, an exponent, or too large for 64 bits) are refused.
  std::optional<std::optional<std::uint64_t>> optional_u64(std::string_view key) {
    const auto v = lookup(key);
    if (!v) return std::nullopt;
    if (*v == nullptr || (*v)->is_null()) return std::optional<std::uint64_t>();
    const json& value = **v;
    if (value.is_number_unsigned()) return std::optional(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      return std::optional(static_cast<std::uint64_t>(value.get<std::int64_t>()));
    }
    return fail(key, wrong_kind_text(value, kExpectedU64));
  }

  // Required streaming channel, turned into a channel to the calling page by the shell.
  std::optional<shell::ChannelPtr> channel(std::string_view key) {
    const auto v = lookup(key);
    if (!v) return std::nullopt;
    if (*v == nullptr) return fail(key, missing_key_text(call_.name(), key));
    auto channel = call_.channel(**v);
    if (!channel) return fail(key, channel.error());
    if (*channel == nullptr) return fail(key, "not a channel");
    return std::move(*channel);
  }

  CaptureState* capture_state() {
    auto* state = call_.app().state().get<CaptureState>();
    if (state == nullptr)
      reject("state", "the capture state is not registered with the application");
    return state;
  }

 private:
  void reject(std::string_view key, std::string_view reason) {
    call_.reject(json(invalid_args_text(key, call_.name(), reason)));
  }
  std::nullopt_t fail(std::string_view key, std::string_view reason) {
    reject(key, reason);
    return std::nullopt;
  }

  shell::Invocation& call_;
};

void answer(shell::Invocation& call, const capture::Result<void>& result) {
  if (result) {
    call.resolve(nullptr);
  } else {
    call.reject(json(result.error()));
  }
}

}  // namespace

Dispatcher::Dispatcher() : backend_(&capture::system_backend()) {}

bool Dispatcher::operator()(shell::Invocation& call) const {
  const std::string& name = call.name();
  Decoder decode(call);

  if (name == "list_tap_targets") {
    call.resolve_ordered(targets_json(capture::list_endpoints(*backend_)));
    return true;
  }
  if (name == "probe_tap_levels") {
    const auto dur_ms = decode.optional_u64("durMs");
    if (!dur_ms) return true;
    const auto levels = capture::probe_levels(*backend_, capture::probe_length(*dur_ms));
    call.resolve_ordered(levels_json(levels));
    return true;
  }
  if (name == "start_remote_tap") {
    auto* state = decode.capture_state();
    if (state == nullptr) return true;
    auto target = decode.optional_text("targetId");
    if (!target) return true;
    auto on_frames = decode.channel("onFrames");
    if (!on_frames) return true;
    answer(call, start_remote_tap(*state, std::move(*target), std::move(*on_frames)));
    return true;
  }
  if (name == "stop_remote_tap") {
    auto* state = decode.capture_state();
    if (state == nullptr) return true;
    answer(call, stop_remote_tap(*state));
    return true;
  }
  if (name == "set_tray_state") {
    shell::AppHandle& app = call.app();
    const auto product = decode.text("product");
    if (!product) return true;
    const auto status = decode.text("status");
    if (!status) return true;
    set_tray_state(app, *product, *status);
    call.resolve(nullptr);
    return true;
  }
  return false;
}

bool dispatch(shell::Invocation& call) {
  return Dispatcher()(call);
}

std::string invalid_args_text(std::string_view key, std::string_view name,
                              std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) +
         "`: " + std::string(reason);
}

std::string missing_key_text(std::string_view name, std::string_view key) {
  return "command " + std::string(name) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view name, std::string_view key) {
  return "command " + std::string(name) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::string wrong_kind_text(const nlohmann::json& found, std::string_view expected) {
  // A number of the right kind but outside the expected range is a wrong value, not a wrong type.
  const bool value_error = expected == kExpectedU64 && found.is_number_integer();
  return std::string(value_error ? "invalid value: " : "invalid type: ") + unexpected(found) +
         ", expected " + std::string(expected);
}

}  // namespace quorvane
