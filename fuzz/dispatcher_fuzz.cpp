// The program's five commands as a page calls them, over fake sound and tray seams, with the
// shell's own body and channel-handle decoding; every answer is written out as the page gets it.
// Input: up to eight calls, one a line:
// "<command> <body>"; a command written "!name" carries a raw bytes body instead of JSON. A tap
// left running is stopped at the end of each input, so every input starts from no tap.
#include <memory>
#include <string>

#include "audio.h"
#include "base/text_checks.h"
#include "check.h"
#include "dispatcher.h"
#include "protocol.h"
#include "qvtest/fake_app.h"
#include "qvtest/fake_backend.h"
#include "tray.h"

namespace {

using nlohmann::json;

class DroppingChannel : public shell::Channel {
 public:
  bool post(std::string) override { return true; }
};

// A call as the shell hands it over; channel values are decoded by the shell's own rules.
class Call : public shell::Invocation {
 public:
  Call(std::string name, std::optional<json> args, shell::AppHandle& app)
      : name_(std::move(name)), args_(std::move(args)), app_(app) {}
  const std::string& name() const override { return name_; }
  const json* args() const override { return args_ ? &*args_ : nullptr; }
  shell::Result<shell::ChannelPtr> channel(const json& value) override {
    const auto handle = shell::detail::parse_channel_handle(value, "__QUORVANE_CHANNEL__");
    if (!handle) return base::fail(handle.error());
    return std::make_shared<DroppingChannel>();
  }
  shell::AppHandle& app() override { return app_; }
  void resolve(json value) override { answer(std::move(value)); }
  void reject(json value) override {
    fuzz::check(value.is_string() && !value.get_ref<const std::string&>().empty(),
                "a refusal is a text");
    answer(std::move(value));
  }
  int answers = 0;

 private:
  // What the page would receive: always valid UTF-8 and one JSON value.
  void answer(const json& value) {
    ++answers;
    const std::string text = shell::detail::answer_text(value);
    fuzz::check(base::valid_utf8(text), "an answer text is UTF-8");
    fuzz::check(json::accept(text), "an answer is one JSON value");
  }
  std::string name_;
  std::optional<json> args_;
  shell::AppHandle& app_;
};

struct World {
  World() : app(tray) {
    backend.targets = {{"sink-a", "Speakers", true}, {"sink-b", "Headset", false}};
    backend.levels = {{"sink-a", 0.5f}, {"sink-b", 0.0f}};
    app.states.manage(std::make_shared<quorvane::CaptureState>(backend));
    app.states.manage(std::make_shared<quorvane::TrayState>());
    fuzz::check(quorvane::build_tray(app).has_value(), "the fake tray builds");
  }
  qvtest::FakeBackend backend;
  qvtest::FakeTray tray;
  qvtest::FakeApp app;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const quorvane::Dispatcher dispatch(world.backend);
  std::string_view input = fuzz::text(data, size);
  for (int calls = 0; calls < 8 && !input.empty(); ++calls) {
    std::string_view line = fuzz::take_until(input, '\n');
    std::string_view name = fuzz::take_until(line, ' ');
    const bool bytes = name.starts_with('!');
    if (bytes) name.remove_prefix(1);
    std::optional<json> args;
    if (!bytes) {
      auto body = shell::detail::decode_body("application/json", line);
      if (!body) continue;  // the shell refuses it before any command runs
      args = std::move(body->args);
    }
    Call call{std::string(name), std::move(args), world.app};
    const bool taken = dispatch(call);
    fuzz::check(call.answers == (taken ? 1 : 0), "a command answers exactly once");
  }
  if (auto* state = world.app.states.get<quorvane::CaptureState>(); state->running()) {
    fuzz::check(quorvane::stop_remote_tap(*state).has_value(), "a running tap stops");
  }
  return 0;
}
