#pragma once
// The portable shell core: the running application over one web engine. It routes every
// intercepted request, applies the access check before anything else, keeps the pending calls
// and ends them with their document, owns the channels, answers the built-in commands and serves
// the own origin. The engine (engine.h) only drives its web view.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel_hub.h"
#include "engine.h"
#include "protocol.h"
#include "shell/shell.h"

namespace shell::detail {

using Task = std::function<void()>;

// How the core hands work to the main thread: `now` runs it at once when called there (else
// queues it), `later` always queues it.
struct MainThread {
  std::function<void(Task)> now;
  std::function<void(Task)> later;
};

class Core;

// One call from a page. Owned by shared_ptr (the core's pending list and whoever answers later).
class CoreCall final : public Invocation {
 public:
  CoreCall(Core& core, std::unique_ptr<engine::Responder> responder, std::string name,
           std::string origin, std::string label, engine::ViewId view, std::uint64_t document,
           std::optional<nlohmann::json> args, std::vector<ChannelHandle> channels);
  ~CoreCall() override;

  const std::string& name() const override { return name_; }
  const nlohmann::json* args() const override { return args_ ? &*args_ : nullptr; }
  Result<ChannelPtr> channel(const nlohmann::json& value) override;
  AppHandle& app() override;
  void resolve(nlohmann::json value) override { answer(200, dump(value)); }
  void reject(nlohmann::json value) override { answer(400, dump(value)); }
  void resolve_ordered(const nlohmann::ordered_json& value) override { answer(200, dump(value)); }
  bool closed() const override { return closed_.load(); }
  // Answers 500 when the call's handler failed without answering (it threw).
  void fail_unexpectedly() { answer(500, dump(nlohmann::json(failed_unexpectedly_text(name_)))); }

  const std::string& label() const { return label_; }
  engine::ViewId view() const { return view_; }
  // Main thread: ends the call without an answer (the page that made it is gone).
  void abandon(std::string_view why);

 private:
  template <class Json>
  static std::string dump(const Json& value) {
    return answer_text(value);
  }
  void answer(int status, std::string body);

  Core& app_;                                     // for app(): valid while the application exists
  Core* core_;                                    // main thread; null once the call has ended
  std::unique_ptr<engine::Responder> responder_;  // main thread
  const std::string name_;
  const std::string origin_;
  const std::string label_;
  const engine::ViewId view_;
  const std::uint64_t document_;
  const std::optional<nlohmann::json> args_;
  const std::vector<ChannelHandle> channels_;  // the channels the bridge passed in this call
  const std::thread::id main_;
  const std::function<void(Task)> post_;
  std::atomic<bool> closed_{false};
};

class Core final : public App, public engine::EngineEvents {
 public:
  Core(Builder::Parts parts, Config config, MainThread main);
  ~Core() override;

  // Checks the configured page names, takes the engine (made with this core as its events),
  // registers the built-in commands,
  // initialises the facilities and makes the tray (`tray`: the platform's default, used when the
  // builder named none; may be empty).
  [[nodiscard]] Result<void> init(std::unique_ptr<engine::Engine> engine,
                                  std::function<std::shared_ptr<TrayFacility>()> tray);

  // App
  Result<int> run() override;
  Result<void> start() override;
  bool finished() const override { return finished_; }
  int exit_code() const override { return exit_code_; }
  const Config& config() const override { return config_; }

  // AppHandle
  StateMap& state() override { return parts_.state; }
  Window* window(std::string_view label) override;
  TrayFacility& tray() override;
  void exit(int code) override;
  Result<void> restart() override;

  // EngineEvents
  void on_request(engine::Request request, std::unique_ptr<engine::Responder> responder) override;
  void on_web_message(engine::ViewId view, std::string_view source, std::string_view json) override;
  void on_load_started(engine::ViewId view) override;
  void on_document_committed(engine::ViewId view, std::string_view uri) override;
  void on_navigation_failed(engine::ViewId view, NavigationFailure failure) override;
  engine::Decision decide_navigation(engine::ViewId view, std::string_view uri) override;
  engine::Decision decide_new_window(engine::ViewId view, std::string_view uri) override;
  engine::Decision decide_permission(engine::ViewId view, engine::PermissionKind kind,
                                     std::string_view origin) override;
  void on_network_changed(bool available) override;
  void on_window_closed(engine::ViewId view) override;
  void on_engine_failed(std::string text) override;

  // For the platform's native access (shell/gtk.h) and tests.
  engine::Engine* engine() const { return engine_.get(); }
  // The view of the open window `label`; 0 when there is none.
  engine::ViewId view_of(std::string_view label) const;
  // Calls not answered yet (tests: abandoned calls are not kept).
  std::size_t pending_calls() const { return pending_.size(); }

  ChannelHub& hub() { return *hub_; }
  const MainThread& main_thread() const { return main_; }
  void forget(const CoreCall* call);

 private:
  class CoreWindow;
  class MessageAnswer;

  // One call as either road brings it: the fetch of the call endpoint or a web message.
  struct CallIn {
    engine::ViewId view = 0;
    std::string name;
    std::string origin;  // the caller's origin; empty: none; "null": opaque
    bool own_origin = false;
    bool post = true;  // made with the method calls use
    std::string content_type;
    std::string body;
    std::vector<ChannelHandle> channels;
    std::string uri;  // a fetched call's address, whose query may carry the arguments
  };

  void serve_own(const engine::Request& request, std::unique_ptr<engine::Responder>& responder);
  void handle_call(engine::Request request, std::unique_ptr<engine::Responder>& responder);
  void take_call(CallIn in, std::unique_ptr<engine::Responder>& responder);
  void abandon_calls(engine::ViewId view, std::string_view why);
  void end_loop();
  void add_window_commands();
  CoreWindow* window_of(engine::ViewId view);

  Builder::Parts parts_;
  Config config_;
  MainThread main_;
  std::shared_ptr<ChannelHub> hub_;
  std::unique_ptr<engine::Engine> engine_;
  std::map<std::string, CommandHandler, std::less<>> builtins_;
  std::vector<std::unique_ptr<CoreWindow>> windows_;
  std::list<std::shared_ptr<CoreCall>> pending_;  // open calls; main thread
  std::shared_ptr<TrayFacility> tray_;
  bool started_ = false;
  bool finished_ = false;
  std::optional<std::string> failure_;  // why the engine could not go on
  int exit_code_ = 0;
};

// What each platform provides besides its engine: starting the program anew (the same
// executable and arguments), and the default tray facility (nullptr: none).
[[nodiscard]] Result<void> relaunch_process();
[[nodiscard]] std::shared_ptr<TrayFacility> make_platform_tray(const AppInfo& info);

}  // namespace shell::detail
