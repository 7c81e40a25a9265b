// The call endpoint as a page drives it: one request to the shell core, as the engine hands it
// over, with the method, the caller (a granted page, a foreign one, none, an opaque origin), the
// path, the query (arguments, byte mark, channel lists), the content type and a body of any
// kind and size. Every request is answered exactly once, with a status the core gives and an
// answer text that is valid UTF-8 and one JSON value; nothing a handler throws gets out.
//
// Input: a control byte (bits 0-1 the caller, 2-3 the method, 4-6 the body's kind), then the
// path, a line end, the query, a line end, the body. Kind 7 repeats the body until it is
// 1 MiB long, to reach the size bounds.
#include <memory>
#include <string>

#include "base/text_checks.h"
#include "check.h"
#include "core.h"
#include "protocol.h"
#include "qvtest/fake_engine.h"

namespace {

using nlohmann::json;
namespace engine = shell::engine;

constexpr const char* kGranted = "https://app.example.com";

struct World {
  World() {
    shell::Config config;
    config.info = {"Q", "1.2.3", "com.example.q", "deb"};
    config.windows = {shell::WindowConfig{}};
    config.access = [](std::string_view command, std::string_view label, std::string_view origin) {
      return label == "main" && origin == kGranted && command != "forbidden";
    };
    shell::Builder::Parts parts;
    // Answers with what the page sent (outside data written back), or throws, or keeps the call.
    parts.handlers.push_back([this](shell::Invocation& call) {
      if (call.name() == "throw") throw std::runtime_error("handler failed");
      if (call.name() == "keep") {
        kept = call.share();
        return true;
      }
      if (call.name() == "channel" && call.args() != nullptr) {
        for (const auto& [key, value] : call.args()->items()) (void)call.channel(value);
      }
      call.resolve(call.args() != nullptr ? *call.args() : json("bytes"));
      return true;
    });
    core = std::make_unique<shell::detail::Core>(std::move(parts), std::move(config),
                                                 main.hand_over());
    auto owned = std::make_unique<qvtest::FakeEngine>(*core);
    fuzz::check(core->init(std::move(owned), {}).has_value(), "the core starts");
    fuzz::check(core->start().has_value(), "the window opens");
  }
  qvtest::TestMainThread main;
  std::unique_ptr<shell::detail::Core> core;
  shell::InvocationPtr kept;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::string_view input = fuzz::text(data + 1, size - 1);
  const std::string_view path = fuzz::take_until(input, '\n');
  const std::string_view query = fuzz::take_until(input, '\n');

  engine::Request r;
  r.kind = engine::RequestKind::call;
  r.view = 1;
  static constexpr const char* kOrigins[] = {kGranted, "https://evil.example.org", "", "null"};
  r.origin = kOrigins[control & 3];
  static constexpr const char* kMethods[] = {"POST", "POST", "OPTIONS", "GET"};
  r.method = kMethods[(control >> 2) & 3];
  r.path = "/" + std::string(path);
  r.uri = "ipc://localhost" + r.path + (query.empty() ? "" : "?" + std::string(query));
  static constexpr const char* kTypes[] = {"text/plain;charset=UTF-8",
                                           "application/json",
                                           "",
                                           "multipart/form-data; boundary=x",
                                           "application/x-www-form-urlencoded",
                                           "application/octet-stream",
                                           "text/plain"};
  const unsigned kind = (control >> 4) & 7;
  r.content_type = kTypes[kind == 7 ? 0 : kind];
  r.body = std::string(input);
  if (kind == 7 && !r.body.empty()) {
    while (r.body.size() < (1u << 20)) r.body += r.body;
  }

  auto reply = std::make_shared<qvtest::Reply>();
  world.core->on_request(std::move(r), std::make_unique<qvtest::FakeResponder>(reply));
  world.main.run();
  if (world.kept) {
    fuzz::check(reply->answers == 0, "a kept call is not answered yet");
    world.kept->resolve(nullptr);
    world.kept.reset();
    world.main.run();
  }
  fuzz::check(reply->answers == 1, "every request is answered exactly once");
  fuzz::check(reply->response.has_value(), "a call is answered with a response");
  const auto& response = *reply->response;
  fuzz::check(response.status == 200 || response.status == 204 || response.status == 400 ||
                  response.status == 500,
              "a status the core gives");
  fuzz::check(base::valid_utf8(response.body), "an answer text is UTF-8");
  if (response.status != 204) {
    fuzz::check(json::accept(response.body), "an answer is one JSON value");
  }
  if (response.status == 400 || response.status == 500) {
    const auto text = json::parse(response.body, nullptr, false);
    fuzz::check(text.is_string() && !text.get_ref<const std::string&>().empty(),
                "a refusal is a text");
  }
  fuzz::check(world.core->pending_calls() == 0, "no call is left open");
  return 0;
}
