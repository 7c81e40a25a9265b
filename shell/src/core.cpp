#include "core.h"

#include <cstdio>
#include <cstdlib>

#include "backend.h"
#include "base/text_checks.h"
#include "bridge_js.h"
#include "protocol.h"
#include "shell/main_thread.h"
#include "shell/unreachable.h"

namespace shell::detail {
namespace {

constexpr std::string_view kEndpointMarker = "__CALL_ENDPOINT__";
constexpr std::string_view kNamesMarker = "__PAGE_NAMES__";
constexpr std::string_view kRoadMarker = "__CALL_ROAD__";

// The bridge with the engine's call endpoint and the page names written in.
std::string bridge_script(std::string_view endpoint, bool by_message, const PageNames& names) {
  std::string script(kBridgeJs);
  const auto put = [&script](std::string_view marker, std::string_view text) {
    if (const auto at = script.find(marker); at != std::string::npos) {
      script.replace(at, marker.size(), text);
    }
  };
  put(kEndpointMarker, endpoint);
  put(kRoadMarker, by_message ? "message" : "fetch");
  put(kNamesMarker,
      nlohmann::json{
          {"global", names.global}, {"alias", names.alias}, {"channelTag", names.channel_tag}}
          .dump());
  return script;
}

std::string absolute_url(const std::string& url, const std::string& own) {
  if (url.find("://") != std::string::npos) return url;
  return own + "/" + (url.starts_with('/') ? url.substr(1) : url);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers answer_headers(const std::string& origin) {
  Headers headers{{"Cache-Control", "no-store"}};
  if (!origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", origin);
  return headers;
}

}  // namespace

// ---- CoreCall

CoreCall::CoreCall(Core& core, std::unique_ptr<engine::Responder> responder, std::string name,
                   std::string origin, std::string label, engine::ViewId view,
                   std::uint64_t document, std::optional<nlohmann::json> args,
                   std::vector<ChannelHandle> channels)
    : app_(core),
      core_(&core),
      responder_(std::move(responder)),
      name_(std::move(name)),
      origin_(std::move(origin)),
      label_(std::move(label)),
      view_(view),
      document_(document),
      args_(std::move(args)),
      channels_(std::move(channels)),
      main_(std::this_thread::get_id()),
      post_(core.main_thread().now) {}

CoreCall::~CoreCall() = default;

Result<ChannelPtr> CoreCall::channel(const nlohmann::json& value) {
  auto handle = parse_channel_handle(value, app_.config().page_names.channel_tag);
  if (!handle) return std::unexpected(handle.error());
  // Only a channel that the calling document made and passed in this very call: the bridge lists
  // them beside the call, so a handle written by hand, or one of another document, is refused.
  bool passed = false;
  for (const auto& c : channels_)
    passed = passed || (c.token == handle->token && c.id == handle->id);
  if (!passed) return base::fail(not_a_channel_text(value));
  if (core_ == nullptr) return base::fail("the page that made the call is gone");
  return core_->hub().channel(view_, document_, std::move(*handle));
}

AppHandle& CoreCall::app() {
  return app_;
}

void CoreCall::abandon(std::string_view why) {
  if (closed_.exchange(true)) return;
  if (responder_) responder_->fail(why);
  responder_.reset();
  core_ = nullptr;
}

void CoreCall::answer(int status, std::string body) {
  if (closed_.load()) return;
  if (std::this_thread::get_id() != main_) {
    post_([self = std::static_pointer_cast<CoreCall>(share()), status,
           body = std::move(body)]() mutable { self->answer(status, std::move(body)); });
    return;
  }
  if (closed_.exchange(true)) return;
  if (responder_) {
    responder_->respond(
        engine::Response{status, "application/json", std::move(body), answer_headers(origin_)});
    responder_.reset();
  }
  Core* core = std::exchange(core_, nullptr);
  if (core != nullptr) core->forget(this);  // may release this object: nothing after this line
}

// ---- windows

class Core::CoreWindow final : public Window {
 public:
  CoreWindow(Core& core, WindowConfig config, engine::ViewId view)
      : core_(core),
        config_(std::move(config)),
        view_(view),
        unreachable_(core.engine_->own_origin()) {}

  bool show() override { return alive() && core_.engine_->show(view_); }
  bool unminimize() override { return alive() && core_.engine_->unminimize(view_); }
  bool set_focus() override { return alive() && core_.engine_->focus(view_); }
  void clear_browsing_data() override {
    if (alive()) core_.engine_->clear_browsing_data(view_);
  }
  void clear_browsing_data_then(std::function<void(bool cleared)> done) override {
    if (alive()) {
      core_.engine_->clear_browsing_data_then(view_, std::move(done));
    } else if (done) {
      done(false);
    }
  }

  bool alive() const { return alive_; }
  void gone() { alive_ = false; }
  const std::string& label() const { return config_.label; }
  engine::ViewId view() const { return view_; }
  // Whether our page for an unreachable address shows, and its retry after a network change.
  UnreachableGuard& unreachable() { return unreachable_; }

 private:
  Core& core_;
  WindowConfig config_;
  engine::ViewId view_;
  UnreachableGuard unreachable_;
  bool alive_ = true;
};

// ---- Core

Core::Core(Builder::Parts parts, Config config, MainThread main)
    : parts_(std::move(parts)), config_(std::move(config)), main_(std::move(main)) {
  hub_ = ChannelHub::create(
      [this](std::uint64_t view, std::string_view token, std::vector<Delivery> batch) {
        if (engine_ && window_of(view) != nullptr)
          engine_->deliver(view, config_.page_names.global, token, std::move(batch));
      },
      main_.later,
      // The engine outlives the hub's open state: ~Core closes the hub before it lets the
      // engine go, and the hub calls this only while open.
      [this](std::uint64_t view, std::string_view token, const Delivery& delivery) {
        return engine_ && engine_->deliver_now(view, token, delivery);
      });
}

Core::~Core() {
  finished_ = true;
  for (auto& call : std::exchange(pending_, {})) call->abandon("the application ended");
  // Facilities may hold calls they have not answered yet: they go first, then the calls.
  builtins_.clear();
  parts_.facilities.clear();
  parts_.handlers.clear();
  hub_->close();
  if (engine_) {
    for (auto& w : windows_) {
      if (w->alive()) engine_->close(w->view());
    }
  }
  engine_.reset();
  windows_.clear();
  // The tray goes before the state the command bodies may still reach.
  tray_.reset();
}

Result<void> Core::init(std::unique_ptr<engine::Engine> engine,
                        std::function<std::shared_ptr<TrayFacility>()> tray) {
  // The names go into the pages' scripts as they are.
  if (auto names = check_page_names(config_.page_names); !names) return names;
  engine_ = std::move(engine);
  engine_->add_document_start_script(
      bridge_script(engine_->call_endpoint(), engine_->calls_by_message(), config_.page_names));
  // Built-in commands: the application's identity, the window queries, then the facilities'.
  for (auto& [name, handler] : app_info_commands(config_.info))
    builtins_.emplace(name, std::move(handler));
  add_window_commands();
  for (auto& facility : parts_.facilities) {
    for (auto& [name, handler] : facility.commands) builtins_.insert_or_assign(name, handler);
  }
  for (auto& facility : parts_.facilities) {
    if (facility.init) facility.init(*this);
  }
  if (parts_.tray) {
    tray_ = parts_.tray(*this);
  } else if (tray) {
    tray_ = tray();
  }
  return {};
}

Result<int> Core::run() {
  if (!started_) {
    if (auto started = start(); !started) return std::unexpected(started.error());
  }
  if (!finished_) engine_->run();
  if (failure_) return base::fail(*failure_);
  return exit_code_;
}

Result<void> Core::start() {
  if (started_) return base::fail("the application has already started");
  started_ = true;
  const std::string own = engine_->own_origin();
  for (const auto& window : config_.windows) {
    auto view = engine_->create_window(window, absolute_url(window.url, own));
    if (!view) return std::unexpected(view.error());
    hub_->add_view(*view);
    windows_.push_back(std::make_unique<CoreWindow>(*this, window, *view));
  }
  if (parts_.setup) {
    if (auto result = parts_.setup(*this); !result) return result;
  }
  return {};
}

Window* Core::window(std::string_view label) {
  for (auto& w : windows_) {
    if (w->alive() && w->label() == label) return w.get();
  }
  return nullptr;
}

engine::ViewId Core::view_of(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w->alive() && w->label() == label) return w->view();
  }
  return 0;
}

Core::CoreWindow* Core::window_of(engine::ViewId view) {
  for (auto& w : windows_) {
    if (w->alive() && w->view() == view) return w.get();
  }
  return nullptr;
}

TrayFacility& Core::tray() {
  if (!tray_) {
    std::fputs("the application was built without a tray facility\n", stderr);
    std::abort();
  }
  return *tray_;
}

void Core::exit(int code) {
  if (finished_) return;
  finished_ = true;
  exit_code_ = code;
  // The caller may be inside a handler of the view about to go: tear down from the loop.
  main_.later([this] { end_loop(); });
}

Result<void> Core::restart() {
  if (auto started = relaunch_process(); !started) return started;
  exit(0);
  return {};
}

void Core::end_loop() {
  for (auto& call : std::exchange(pending_, {})) call->abandon("the application ended");
  for (auto& w : windows_) {
    if (w->alive()) engine_->close(w->view());
  }
  engine_->quit();
}

void Core::forget(const CoreCall* call) {
  pending_.remove_if([call](const auto& p) { return p.get() == call; });
}

// The document of `view` is going away: its open calls can no longer be answered. They are
// finished with an error and dropped; a handler that still holds one may answer it, to no effect.
void Core::abandon_calls(engine::ViewId view, std::string_view why) {
  std::vector<std::shared_ptr<CoreCall>> ended;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if ((*it)->view() == view) {
      ended.push_back(std::move(*it));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& call : ended) call->abandon(why);
}

// ---- engine events

void Core::on_load_started(engine::ViewId view) {
  abandon_calls(view, "the page has navigated away");
}

void Core::on_document_committed(engine::ViewId view, std::string_view uri) {
  if (auto* w = window_of(view)) w->unreachable().committed(uri);
  hub_->new_document(view);
  abandon_calls(view, "the page has navigated away");
}

void Core::on_navigation_failed(engine::ViewId view, NavigationFailure failure) {
  CoreWindow* w = window_of(view);
  if (w == nullptr) return;
  if (config_.error_page) {
    if (auto html = config_.error_page(failure)) {
      engine_->load_alternate_html(view, *html, failure.uri);
      return;
    }
  }
  if (!config_.unreachable_page) return;
  if (auto page = w->unreachable().failed(failure, engine_->network_available())) {
    engine_->load(view, *page);
  }
}

// Our page for an unreachable address, where it shows, tries again once.
void Core::on_network_changed(bool available) {
  for (auto& w : windows_) {
    if (w->alive() && w->unreachable().network_changed(available)) {
      engine_->evaluate_script(w->view(), network_changed_script(config_.page_names.network_event));
    }
  }
}

// The window goes wherever its pages send it: the access check is what separates the pages that
// may call the program from the rest.
engine::Decision Core::decide_navigation(engine::ViewId, std::string_view) {
  return engine::Decision::allow;
}

// One window only: pages cannot open more.
engine::Decision Core::decide_new_window(engine::ViewId, std::string_view) {
  return engine::Decision::deny;
}

// Nothing the pages of this program need: no camera, microphone, location or notifications.
engine::Decision Core::decide_permission(engine::ViewId, engine::PermissionKind, std::string_view) {
  return engine::Decision::deny;
}

void Core::on_window_closed(engine::ViewId view) {
  hub_->remove_view(view);
  abandon_calls(view, "the window was closed");
  bool any = false;
  for (auto& w : windows_) {
    if (w->view() == view) w->gone();
    any = any || w->alive();
  }
  if (!any && !finished_) {
    finished_ = true;
    exit_code_ = 0;
    engine_->quit();
  }
}

// The engine gave up: the program ends, saying why, as a failed start-up does.
void Core::on_engine_failed(std::string text) {
  if (failure_) return;
  failure_ = std::move(text);
  if (finished_) return;
  finished_ = true;
  main_.later([this] { end_loop(); });
}

// The engine boundary: nothing a page sends, and nothing a handler throws, goes past here into
// the engine's callbacks, where it would end the program.
void Core::on_request(engine::Request request, std::unique_ptr<engine::Responder> responder) {
  // Kept apart: the request itself is handed on, and the answer below must still let the page
  // read it.
  const std::string origin = request.origin;
  try {
    if (request.kind == engine::RequestKind::own_origin) {
      serve_own(request, responder);
    } else {
      handle_call(std::move(request), responder);
    }
  } catch (...) {
    if (responder) {
      responder->respond(engine::Response{
          500, "application/json", answer_text(nlohmann::json("the request could not be handled")),
          answer_headers(origin)});
    }
  }
}

void Core::serve_own(const engine::Request& request,
                     std::unique_ptr<engine::Responder>& responder) {
  std::optional<Asset> asset;
  if (config_.assets) asset = config_.assets(request.path.empty() ? "/" : request.path);
  if (!asset) {
    std::exchange(responder, nullptr)->fail("not found: " + request.uri);
    return;
  }
  std::exchange(responder, nullptr)
      ->respond(engine::Response{200,
                                 std::move(asset->mime_type),
                                 std::move(asset->bytes),
                                 {{"Cache-Control", "no-cache"}}});
}

void Core::handle_call(engine::Request request, std::unique_ptr<engine::Responder>& responder) {
  // A preflight only asks which requests would be let through; it runs nothing.
  if (request.method == "OPTIONS") {
    Headers headers = answer_headers(request.origin);
    headers.emplace_back("Access-Control-Allow-Methods", "POST");
    headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    std::exchange(responder, nullptr)
        ->respond(engine::Response{204, "text/plain", "", std::move(headers)});
    return;
  }
  CallIn in;
  in.view = request.view;
  in.name = request.path;
  if (auto decoded = command_from_path(in.name)) in.name = std::move(*decoded);
  in.origin = std::move(request.origin);
  in.own_origin = request.own_origin;
  in.post = request.method == "POST";
  in.content_type = std::move(request.content_type);
  in.body = std::move(request.body);
  in.channels = call_channels(request.uri);
  in.uri = std::move(request.uri);
  take_call(std::move(in), responder);
}

// Answers a call that came as a web message: a script into the calling document, which settles
// the promise of its invoke. An answer for a document that has gone is dropped.
class Core::MessageAnswer final : public engine::Responder {
 public:
  MessageAnswer(Core& core, engine::ViewId view, std::string token, std::uint64_t id)
      : core_(core),
        view_(view),
        document_(core.hub().document(view)),
        token_(std::move(token)),
        id_(id) {}
  ~MessageAnswer() override {
    if (!answered_) fail("the call was not answered");
  }

  void respond(engine::Response response) override {
    if (is_json(response.body)) {
      send(response.status < 300, response.body);
    } else {
      send(response.status < 300, answer_text(nlohmann::json(response.body)));
    }
  }
  void fail(std::string_view why) override { send(false, answer_text(nlohmann::json(why))); }

 private:
  void send(bool resolved, std::string_view json) {
    if (std::exchange(answered_, true)) return;
    if (core_.finished_ || core_.window_of(view_) == nullptr ||
        core_.hub().document(view_) != document_)
      return;
    core_.engine_->evaluate_script(
        view_, answer_script(core_.config_.page_names.global, token_, id_, resolved, json));
  }

  Core& core_;
  const engine::ViewId view_;
  const std::uint64_t document_;
  const std::string token_;
  const std::uint64_t id_;
  bool answered_ = false;
};

// Calls of an engine whose bridge posts them: the engine names the sending document, whose
// origin is checked as the Origin of a fetched call is. A message that is not a call is dropped.
void Core::on_web_message(engine::ViewId view, std::string_view source, std::string_view json) {
  if (!engine_ || !engine_->calls_by_message()) return;
  auto message = parse_message_call(json);
  if (!message) return;
  CallIn in;
  in.view = view;
  in.name = std::move(message->name);
  // The own origin may be a scheme of the engine's own, which has no origin of the web's kind.
  const std::string own = engine_->own_origin();
  const bool own_document =
      source.starts_with(own) &&
      (source.size() == own.size() ||
       std::string_view("/?#").find(source[own.size()]) != std::string_view::npos);
  in.origin = own_document ? own : origin_of_document(source);
  in.own_origin = in.origin == own;
  in.content_type = message->bytes ? "application/octet-stream" : "text/plain";
  in.body = std::move(message->body);
  in.channels = std::move(message->channels);
  std::unique_ptr<engine::Responder> responder =
      std::make_unique<MessageAnswer>(*this, view, std::move(message->token), message->id);
  try {
    take_call(std::move(in), responder);
  } catch (...) {
    if (responder) responder->fail("the request could not be handled");
  }
}

void Core::take_call(CallIn in, std::unique_ptr<engine::Responder>& responder) {
  const std::string& name = in.name;
  const Headers headers = answer_headers(in.origin);
  // Answering gives the responder up, so the boundary above never answers twice.
  auto refuse = [&](std::string_view text) {
    std::exchange(responder, nullptr)
        ->respond(
            engine::Response{400, "application/json", answer_text(nlohmann::json(text)), headers});
  };
  // Every text an answer holds is UTF-8; a name that is not cannot be named in one.
  if (!base::valid_utf8(name)) {
    refuse(kNameNotUtf8);
    return;
  }

  CoreWindow* window = window_of(in.view);
  const std::string label = window != nullptr ? window->label() : "";
  // Who calls comes first: nothing else is looked at for a caller the policy does not name.
  // A request without an Origin (no-cors) or from an opaque origin ("null") is never granted.
  const std::string& origin = in.origin;
  const std::string checked = in.own_origin ? own_origin(config_) : origin;
  if (origin.empty() || origin == "null" || window == nullptr || !config_.access ||
      !config_.access(name, label, checked)) {
    refuse(not_allowed_text(name));
    return;
  }
  if (!in.post) {
    refuse("Command " + name + " must be called with POST");
    return;
  }
  // The bridge's fetch writes the arguments into the URL; a body is used only where the engine
  // could read one safely and the URL carries none.
  std::string content_type = std::move(in.content_type);
  std::string data = std::move(in.body);
  if (auto in_url = url_args(in.uri)) {
    if (!*in_url) {
      refuse("invalid args for command `" + name + "`: " + in_url->error());
      return;
    }
    content_type = std::move((*in_url)->content_type);
    data = std::move((*in_url)->text);
  } else if (data.empty() && !in.uri.empty()) {
    // A fetch with nothing in the URL and no body (or one the engine leaves unread): no
    // arguments.
    content_type = "application/json";
  }
  auto body = decode_body(content_type, data);
  if (!body) {
    refuse("invalid args for command `" + name + "`: " + body.error());
    return;
  }

  auto call = std::make_shared<CoreCall>(
      *this, std::exchange(responder, nullptr), name, origin, label, in.view,
      hub_->document(in.view),
      body->bytes ? std::nullopt : std::optional<nlohmann::json>(std::move(body->args)),
      std::move(in.channels));
  pending_.push_back(call);

  try {
    bool taken = false;
    if (auto it = builtins_.find(name); it != builtins_.end()) taken = it->second(*call);
    for (std::size_t i = 0; !taken && i < parts_.handlers.size(); ++i) {
      taken = parts_.handlers[i](*call);
    }
    if (!taken) call->reject(not_found_text(name));
  } catch (...) {
    // A handler that throws has not finished its work: the page hears so, the program goes on.
    call->fail_unexpectedly();
  }
  // A call not answered yet stays open (pending_) until it is, or until its page goes away.
}

// ---- window queries

void Core::add_window_commands() {
  using Query = std::function<nlohmann::json(const engine::WindowFacts&)>;
  auto add = [this](const std::string& name, Query query) {
    builtins_.emplace(name, [this, query = std::move(query)](Invocation& call) {
      const engine::ViewId view = view_of(static_cast<CoreCall&>(call).label());
      auto facts = view != 0 ? engine_->facts(view) : std::nullopt;
      if (!facts) {
        call.reject("window not found");
        return true;
      }
      call.resolve(query(*facts));
      return true;
    });
  };
  using F = const engine::WindowFacts&;
  auto size = [](int w, int h) { return nlohmann::json{{"width", w}, {"height", h}}; };
  auto point = [](int x, int y) { return nlohmann::json{{"x", x}, {"y", y}}; };
  add("window.title", [](F f) { return nlohmann::json(f.title); });
  add("window.scale_factor", [](F f) { return nlohmann::json(f.scale_factor); });
  add("window.inner_size", [size](F f) { return size(f.inner_width, f.inner_height); });
  add("window.outer_size", [size](F f) { return size(f.outer_width, f.outer_height); });
  add("window.inner_position", [point](F f) { return point(f.inner_x, f.inner_y); });
  add("window.outer_position", [point](F f) { return point(f.outer_x, f.outer_y); });
  add("window.is_maximized", [](F f) { return nlohmann::json(f.maximized); });
  add("window.is_minimized", [](F f) { return nlohmann::json(f.minimized); });
  add("window.is_focused", [](F f) { return nlohmann::json(f.focused); });
  add("window.is_decorated", [](F f) { return nlohmann::json(f.decorated); });
  add("window.is_resizable", [](F f) { return nlohmann::json(f.resizable); });
  add("window.is_closable", [](F f) { return nlohmann::json(f.closable); });
  add("window.is_visible", [](F f) { return nlohmann::json(f.visible); });
  add("window.theme", [](F f) { return nlohmann::json(f.dark_theme ? "dark" : "light"); });
  builtins_.emplace("window.internal_toggle_maximize", [this](Invocation& call) {
    const engine::ViewId view = view_of(static_cast<CoreCall&>(call).label());
    if (view == 0 || !engine_->toggle_maximize(view)) {
      call.reject("window not found");
      return true;
    }
    call.resolve(nullptr);
    return true;
  });
}

// ---- assembly

Result<std::unique_ptr<App>> build_app(Builder::Parts parts, Config config) {
  auto core = std::make_unique<Core>(std::move(parts), std::move(config),
                                     MainThread{&shell::run_on_main, &shell::run_on_main_later});
  auto engine = engine::make_engine(core->config(), *core);
  if (!engine) return std::unexpected(engine.error());
  const AppInfo info = core->config().info;
  if (auto ok = core->init(std::move(*engine), [info] { return make_platform_tray(info); }); !ok)
    return std::unexpected(ok.error());
  return std::unique_ptr<App>(std::move(core));
}

}  // namespace shell::detail
