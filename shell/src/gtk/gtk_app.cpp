// The shell on Linux: GTK 3 windows hosting WebKitGTK views, the own origin and the ipc scheme.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../backend.h"
#include "../protocol.h"
#include "bridge_js.h"
#include "channel_hub.h"
#include "gobject.h"
#include "shell/gtk.h"
#include "shell/unreachable.h"
#include "sni_tray.h"

extern char** environ;

namespace shell::gtk {
namespace {

constexpr const char* kIpcScheme = "ipc";

std::string read_stream(GInputStream* stream) {
  std::string data;
  if (stream == nullptr) return data;
  char buffer[16384];
  for (;;) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

void finish_with(WebKitURISchemeRequest* request, guint status, std::string_view content_type,
                 std::string body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes h
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The engine's error for a main-frame navigation, in the shell's terms; nullopt for a navigation
// that was only cancelled (stopped, or replaced by a newer one) or turned into a download.
std::optional<NavigationFailureKind> failure_kind(const GError* error) {
  using Kind = NavigationFailureKind;
  if (error == nullptr) return Kind::other;
  if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED)
    return std::nullopt;
  if (error->domain == WEBKIT_POLICY_ERROR) return std::nullopt;
  if (error->domain == G_RESOLVER_ERROR) return Kind::name_not_resolved;
  if (error->domain == G_TLS_ERROR) return Kind::tls;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED:
        return std::nullopt;
      case G_IO_ERROR_TIMED_OUT:
        return Kind::timed_out;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return Kind::offline;
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_CONNECTION_CLOSED:  // also the broken pipe
      case G_IO_ERROR_NOT_CONNECTED:
        return Kind::refused_or_reset;
      default:
        return Kind::other;
    }
  }
  return Kind::other;
}

// The certificate's problems in words, for the page's details line.
std::string tls_text(GTlsCertificateFlags flags) {
  static constexpr std::pair<GTlsCertificateFlags, const char*> kFlags[] = {
      {G_TLS_CERTIFICATE_UNKNOWN_CA, "the certificate's issuer is not trusted"},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, "the certificate is for another host"},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, "the certificate is not valid yet"},
      {G_TLS_CERTIFICATE_EXPIRED, "the certificate has expired"},
      {G_TLS_CERTIFICATE_REVOKED, "the certificate has been revoked"},
      {G_TLS_CERTIFICATE_INSECURE, "the certificate's algorithm is insecure"},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, "the certificate could not be checked"},
  };
  std::string text;
  for (const auto& [flag, words] : kFlags) {
    if ((flags & flag) != 0) text += (text.empty() ? "" : "; ") + std::string(words);
  }
  return text.empty() ? "the certificate could not be checked" : text;
}

bool network_available() {
  return g_network_monitor_get_network_available(g_network_monitor_get_default()) != FALSE;
}

}  // namespace

class GtkApp;

// One call from a page: answered once, on the main thread, from whatever thread resolves it.
class IpcCall final : public Invocation, public std::enable_shared_from_this<IpcCall> {
 public:
  IpcCall(GtkApp* app, GPtr<WebKitURISchemeRequest> request, std::string name, std::string origin,
          std::string label, std::uint64_t view, std::uint64_t document,
          std::optional<nlohmann::json> args)
      : app_(app),
        request_(std::move(request)),
        name_(std::move(name)),
        origin_(std::move(origin)),
        label_(std::move(label)),
        view_(view),
        document_(document),
        args_(std::move(args)),
        main_(std::this_thread::get_id()) {}

  const std::string& name() const override { return name_; }
  const nlohmann::json* args() const override { return args_ ? &*args_ : nullptr; }
  Result<ChannelPtr> channel(const nlohmann::json& value) override;
  AppHandle& app() override;
  void resolve(nlohmann::json value) override { answer(200, dump(value)); }
  void reject(nlohmann::json value) override { answer(400, dump(value)); }
  void resolve_ordered(const nlohmann::ordered_json& value) override { answer(200, dump(value)); }

  const std::string& label() const { return label_; }
  std::uint64_t view() const { return view_; }
  bool done() const { return done_; }
  // Ends the call without an answer (the page that made it is gone).
  void abandon(const char* why) {
    if (done_) return;
    done_ = true;
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, why);
    webkit_uri_scheme_request_finish_error(request_.get(), error);
    g_error_free(error);
    app_ = nullptr;
  }

 private:
  template <class Json>
  static std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  void answer(int status, std::string body);

  GtkApp* app_;  // main thread; null once the call is abandoned
  GPtr<WebKitURISchemeRequest> request_;
  std::string name_;
  std::string origin_;
  std::string label_;
  std::uint64_t view_;
  std::uint64_t document_;
  std::optional<nlohmann::json> args_;
  std::thread::id main_;
  bool done_ = false;  // main thread
};

class GtkWindowHost final : public Window {
 public:
  GtkWindowHost(GtkApp& app, WindowConfig config);
  ~GtkWindowHost() override {
    stop_timer();
    destroy();
  }

  void create(WebKitWebContext* context, const std::string& first_url);
  void destroy() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  bool show() override {
    if (window_ == nullptr) return false;
    gtk_widget_show(window_);
    return true;
  }
  bool unminimize() override {
    if (window_ == nullptr) return false;
    gtk_window_deiconify(GTK_WINDOW(window_));
    return true;
  }
  bool set_focus() override {
    if (window_ == nullptr) return false;
    gtk_window_present(GTK_WINDOW(window_));
    return true;
  }
  void clear_browsing_data() override;

  bool alive() const { return window_ != nullptr; }
  const std::string& label() const { return config_.label; }
  const WindowConfig& config() const { return config_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  std::uint64_t view_id() const { return view_id_; }
  // The system's network changed: our unreachable page, if it shows, retries once.
  void network_changed(bool available);

 private:
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer self);
  static gboolean on_tls_failed(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                GTlsCertificateFlags flags, gpointer self);
  static gboolean on_timeout(gpointer self);
  // Shows our page in place of a failed navigation; false when the failure stays the engine's.
  bool navigation_failed(NavigationFailure failure);
  void paint_for(const char* uri);
  void stop_timer() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
  }

  GtkApp& app_;
  WindowConfig config_;
  GtkWidget* window_ = nullptr;  // owned by GTK's list of toplevels until destroyed
  WebKitWebView* view_ = nullptr;
  std::uint64_t view_id_ = 0;
  UnreachableGuard unreachable_;
  guint timer_ = 0;         // the navigation's time-out, while a web page is awaited
  bool timed_out_ = false;  // the navigation was stopped by that time-out
  WebKitHardwareAccelerationPolicy engine_policy_ = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
};

class GtkApp final : public App {
 public:
  GtkApp(Builder::Parts parts, Config config)
      : parts_(std::move(parts)), config_(std::move(config)), hub_(ChannelHub::create()) {}

  ~GtkApp() override {
    if (network_handler_ != 0)
      g_signal_handler_disconnect(g_network_monitor_get_default(), network_handler_);
    finished_ = true;
    retire_all("the application ended");
    // Facilities may hold calls they have not answered yet: they go first, then the calls.
    builtins_.clear();
    parts_.facilities.clear();
    parts_.handlers.clear();
    hub_->close();
    for (auto& w : windows_) w->destroy();
    windows_.clear();
    // The tray goes before the state the command bodies may still reach.
    tray_.reset();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
  }

  Result<void> init() {
    const std::string data_dir = config_.data_dir.empty() ? std::string(g_get_user_data_dir()) +
                                                                "/" + config_.info.identifier
                                                          : config_.data_dir.string();
    const std::string cache_dir = config_.cache_dir.empty() ? std::string(g_get_user_cache_dir()) +
                                                                  "/" + config_.info.identifier
                                                            : config_.cache_dir.string();
    data_manager_.reset(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                        "base-cache-directory", cache_dir.c_str(),
                                                        nullptr));
    if (config_.proxy_url) {
      std::vector<const char*> ignore;
      for (const auto& host : config_.proxy_ignore_hosts) ignore.push_back(host.c_str());
      ignore.push_back(nullptr);
      WebKitNetworkProxySettings* proxy =
          webkit_network_proxy_settings_new(config_.proxy_url->c_str(), ignore.data());
      webkit_website_data_manager_set_network_proxy_settings(
          data_manager_.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
      webkit_network_proxy_settings_free(proxy);
    }
    context_.reset(webkit_web_context_new_with_website_data_manager(data_manager_.get()));
    network_handler_ = g_signal_connect(g_network_monitor_get_default(), "network-changed",
                                        G_CALLBACK(&GtkApp::on_network_changed), this);
    for (const auto& cert : config_.trusted_certificates) {
      GError* raw = nullptr;
      GPtr<GTlsCertificate> tls(g_tls_certificate_new_from_pem(cert.pem.c_str(), -1, &raw));
      ErrorPtr error(raw);
      if (!tls)
        return capture::fail("invalid certificate for " + cert.host + ": " +
                             error_text(error.get()));
      webkit_web_context_allow_tls_certificate_for_host(context_.get(), tls.get(),
                                                        cert.host.c_str());
    }

    webkit_web_context_register_uri_scheme(context_.get(), config_.scheme.c_str(),
                                           &GtkApp::on_own_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context_.get(), kIpcScheme, &GtkApp::on_ipc_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    for (const char* scheme : {config_.scheme.c_str(), kIpcScheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }

    // Built-in commands: the application's identity, the window queries, then the facilities'.
    for (auto& [name, handler] : detail::app_info_commands(config_.info))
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
    } else {
      tray_ = make_sni_tray(config_.info.identifier, config_.info.name);
    }
    return {};
  }

  // App
  Result<int> run() override {
    if (!started_) {
      if (auto started = start(); !started) return std::unexpected(started.error());
    }
    if (!finished_) {
      loop_ = g_main_loop_new(nullptr, FALSE);
      g_main_loop_run(loop_);
    }
    return exit_code_;
  }

  Result<void> start() override {
    if (started_) return capture::fail("the application has already started");
    started_ = true;
    for (const auto& window : config_.windows) {
      auto host = std::make_unique<GtkWindowHost>(*this, window);
      std::string url = window.url;
      if (url.find("://") == std::string::npos) {
        url = own_origin(config_) + "/" + (url.starts_with('/') ? url.substr(1) : url);
      }
      host->create(context_.get(), url);
      windows_.push_back(std::move(host));
    }
    if (parts_.setup) {
      if (auto result = parts_.setup(*this); !result) return result;
    }
    return {};
  }

  bool finished() const override { return finished_; }
  int exit_code() const override { return exit_code_; }
  const Config& config() const override { return config_; }

  // AppHandle
  StateMap& state() override { return parts_.state; }
  Window* window(std::string_view label) override { return host(label); }
  TrayFacility& tray() override {
    if (!tray_) {
      std::fputs("the application was built without a tray facility\n", stderr);
      std::abort();
    }
    return *tray_;
  }
  void exit(int code) override {
    if (finished_) return;
    finished_ = true;
    exit_code_ = code;
    // The caller may be inside a handler of the view about to go: tear down from the loop.
    run_on_main_later([this] { end_loop(); });
  }
  void restart() override;

  // Backend
  GtkWindowHost* host(std::string_view label) {
    for (auto& w : windows_) {
      if (w->alive() && w->label() == label) return w.get();
    }
    return nullptr;
  }
  GtkWindowHost* host_of(WebKitWebView* view) {
    for (auto& w : windows_) {
      if (w->alive() && w->view() == view) return w.get();
    }
    return nullptr;
  }
  WebKitWebContext* context() const { return context_.get(); }
  WebKitWebsiteDataManager* data_manager() const { return data_manager_.get(); }
  ChannelHub& hub() { return *hub_; }
  std::function<void(WebKitWebView*)>& view_hook() { return view_hook_; }

  void network_changed(bool available) {
    for (auto& w : windows_) {
      if (w->alive()) w->network_changed(available);
    }
  }

  void forget(IpcCall* call) {
    pending_.remove_if([call](const auto& p) { return p.get() == call; });
  }
  // The document of `view` is going away: its open calls can no longer be answered. They are
  // finished with an error now; the objects stay until the application goes, since a handler
  // that answers later may still hold one.
  void abandon_calls(std::uint64_t view) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      if ((*it)->view() == view) {
        (*it)->abandon("the page has navigated away");
        retired_.push_back(std::move(*it));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  void retire_all(const char* why) {
    for (auto& call : pending_) {
      call->abandon(why);
      retired_.push_back(std::move(call));
    }
    pending_.clear();
  }
  void window_gone(GtkWindowHost& host) {
    hub_->remove_view(host.view_id());
    abandon_calls(host.view_id());
    bool any = false;
    for (auto& w : windows_) any = any || (w.get() != &host && w->alive());
    if (!any && !finished_) {
      finished_ = true;
      exit_code_ = 0;
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    }
  }

 private:
  void end_loop() {
    retire_all("the application ended");
    for (auto& w : windows_) w->destroy();
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) {
    static_cast<GtkApp*>(self)->network_changed(available != FALSE);
  }
  static void on_own_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  void handle_ipc(WebKitURISchemeRequest* request);
  void add_window_commands();

  Builder::Parts parts_;
  Config config_;
  std::shared_ptr<ChannelHub> hub_;
  GPtr<WebKitWebsiteDataManager> data_manager_;
  GPtr<WebKitWebContext> context_;
  std::map<std::string, CommandHandler, std::less<>> builtins_;
  std::vector<std::unique_ptr<GtkWindowHost>> windows_;
  std::list<std::shared_ptr<IpcCall>> pending_;    // open calls
  std::vector<std::shared_ptr<IpcCall>> retired_;  // abandoned calls, kept until the end
  std::shared_ptr<TrayFacility> tray_;
  std::function<void(WebKitWebView*)> view_hook_;
  GMainLoop* loop_ = nullptr;
  gulong network_handler_ = 0;
  bool started_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
};

// ---- IpcCall

Result<ChannelPtr> IpcCall::channel(const nlohmann::json& value) {
  auto handle = detail::parse_channel_handle(value);
  if (!handle) return std::unexpected(handle.error());
  if (app_ == nullptr) return capture::fail("the page that made the call is gone");
  return app_->hub().channel(view_, document_, std::move(*handle));
}

AppHandle& IpcCall::app() {
  if (app_ == nullptr) {
    std::fputs("a command reached for the application after it ended\n", stderr);
    std::abort();
  }
  return *app_;
}

void IpcCall::answer(int status, std::string body) {
  if (std::this_thread::get_id() != main_) {
    run_on_main([self = shared_from_this(), status, body = std::move(body)]() mutable {
      self->answer(status, std::move(body));
    });
    return;
  }
  if (done_) return;
  done_ = true;
  std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-store"}};
  if (!origin_.empty()) headers.emplace_back("Access-Control-Allow-Origin", origin_);
  finish_with(request_.get(), static_cast<guint>(status), "application/json", std::move(body),
              headers);
  if (app_ != nullptr) app_->forget(this);  // may release this object: nothing after this line
}

// ---- GtkWindowHost

void GtkWindowHost::create(WebKitWebContext* context, const std::string& first_url) {
  GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeJs, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), bridge);
  webkit_user_script_unref(bridge);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content.get(), nullptr));
  view_id_ = app_.hub().add_view(view_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWindowHost::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWindowHost::on_load_failed), this);
  g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(&GtkWindowHost::on_tls_failed),
                   this);
  engine_policy_ =
      webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view_));

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config_.title.c_str());
  gtk_window_set_default_size(w, config_.width, config_.height);
  gtk_window_set_resizable(w, config_.resizable);
  if (config_.min_width > 0 || config_.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config_.min_width;
    geometry.min_height = config_.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config_.icon && config_.icon->width > 0 &&
      config_.icon->rgba.size() ==
          static_cast<std::size_t>(config_.icon->width) * config_.icon->height * 4) {
    GBytes* bytes = g_bytes_new(config_.icon->rgba.data(), config_.icon->rgba.size());
    GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                     config_.icon->width, config_.icon->height,
                                                     config_.icon->width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(w, pixbuf.get());
  }
  if (!config_.file_drop) gtk_drag_dest_unset(GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowHost::on_destroy), this);
  gtk_widget_show_all(window_);
  if (app_.view_hook()) app_.view_hook()(view_);
  webkit_web_view_load_uri(view_, first_url.c_str());
}

void GtkWindowHost::clear_browsing_data() {
  webkit_website_data_manager_clear(app_.data_manager(), WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
                                    nullptr, nullptr);
}

void GtkWindowHost::on_destroy(GtkWidget*, gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  host->window_ = nullptr;
  host->view_ = nullptr;
  host->app_.window_gone(*host);
}

GtkWindowHost::GtkWindowHost(GtkApp& app, WindowConfig config)
    : app_(app), config_(std::move(config)), unreachable_(own_origin(app.config())) {}

void GtkWindowHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    if (event == WEBKIT_LOAD_STARTED) host->app_.abandon_calls(host->view_id_);
    // The view does not tell yet where a navigation the page started is going; own-origin pages
    // are answered from memory at once, so only a web page ever waits for the time-out.
    host->stop_timer();
    host->timed_out_ = false;
    const auto timeout = host->app_.config().navigation_timeout;
    if (timeout.count() > 0)
      host->timer_ =
          g_timeout_add(static_cast<guint>(timeout.count()), &GtkWindowHost::on_timeout, host);
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    host->stop_timer();
    host->paint_for(uri);
    host->unreachable_.committed(uri != nullptr ? uri : "");
    host->app_.hub().new_document(host->view_id_);
    host->app_.abandon_calls(host->view_id_);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    host->stop_timer();
  }
}

// Our own pages are painted without accelerated compositing: a page at rest then costs nothing
// but the few pixels that change (the caret's blink), where the compositor would draw the whole
// window again for each. Web pages get the engine's own choice.
void GtkWindowHost::paint_for(const char* uri) {
  const std::string origin = own_origin(app_.config()) + "/";
  const bool ours = uri != nullptr && std::string_view(uri).starts_with(origin);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  const auto policy = ours ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : engine_policy_;
  if (webkit_settings_get_hardware_acceleration_policy(settings) != policy)
    webkit_settings_set_hardware_acceleration_policy(settings, policy);
}

gboolean GtkWindowHost::on_timeout(gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  host->timer_ = 0;
  host->timed_out_ = true;
  webkit_web_view_stop_loading(host->view_);  // load-failed follows, as cancelled
  return G_SOURCE_REMOVE;
}

gboolean GtkWindowHost::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri,
                                       GError* error, gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  host->stop_timer();
  // Once the page has started to arrive, what it shows is the hosted application's.
  if (event == WEBKIT_LOAD_COMMITTED) return FALSE;
  auto kind = failure_kind(error);
  std::string text = error != nullptr ? error->message : "";
  if (host->timed_out_) {
    // Our own time-out stopped it: the engine only saw a cancelled load.
    kind = NavigationFailureKind::timed_out;
    text = "No answer within " + std::to_string(host->app_.config().navigation_timeout.count()) +
           " ms";
  }
  host->timed_out_ = false;
  if (!kind) return FALSE;
  return host->navigation_failed({uri != nullptr ? uri : "", *kind, std::move(text)}) ? TRUE
                                                                                      : FALSE;
}

// A certificate the engine does not trust ends the navigation here, with our page: nothing lets
// the page through anyway.
gboolean GtkWindowHost::on_tls_failed(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                      GTlsCertificateFlags flags, gpointer self) {
  auto* host = static_cast<GtkWindowHost*>(self);
  host->stop_timer();
  host->timed_out_ = false;
  if (!host->navigation_failed(
          {uri != nullptr ? uri : "", NavigationFailureKind::tls, tls_text(flags)})) {
    webkit_web_view_stop_loading(host->view_);
  }
  return TRUE;
}

bool GtkWindowHost::navigation_failed(NavigationFailure failure) {
  auto page = unreachable_.failed(failure, network_available());
  if (!page) return false;
  // The engine is still ending the failed load: a load started now would be taken for part of it.
  std::shared_ptr<WebKitWebView> view(WEBKIT_WEB_VIEW(g_object_ref(view_)), g_object_unref);
  run_on_main_later(
      [view, page = std::move(*page)] { webkit_web_view_load_uri(view.get(), page.c_str()); });
  return true;
}

void GtkWindowHost::network_changed(bool available) {
  if (view_ == nullptr || !unreachable_.network_changed(available)) return;
  webkit_web_view_evaluate_javascript(view_, kNetworkChangedScript, -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// ---- requests

void GtkApp::on_own_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const bool ours = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
                    app->config_.host == g_uri_get_host(parsed);
  if (parsed != nullptr) g_uri_unref(parsed);
  std::optional<Asset> asset;
  if (ours && app->config_.assets) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    asset = app->config_.assets(path != nullptr && *path != '\0' ? path : "/");
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  finish_with(request, 200, asset->mime_type, std::move(asset->bytes),
              {{"Cache-Control", "no-cache"}});
}

void GtkApp::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkApp*>(self)->handle_ipc(request);
}

void GtkApp::handle_ipc(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const std::string origin = origin_header != nullptr ? origin_header : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string name = path != nullptr ? path : "";
  if (auto decoded = detail::command_from_path(name)) name = std::move(*decoded);

  std::vector<std::pair<std::string, std::string>> cors{{"Cache-Control", "no-store"}};
  if (!origin.empty()) cors.emplace_back("Access-Control-Allow-Origin", origin);
  auto refuse = [&](const std::string& text) {
    finish_with(request, 400, "application/json", nlohmann::json(text).dump(), cors);
  };

  // A preflight only asks which requests would be let through; it runs nothing.
  if (method != nullptr && std::string_view(method) == "OPTIONS") {
    cors.emplace_back("Access-Control-Allow-Methods", "POST");
    cors.emplace_back("Access-Control-Allow-Headers", "Content-Type");
    finish_with(request, 204, "text/plain", "", cors);
    return;
  }

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  GtkWindowHost* host = view != nullptr ? host_of(view) : nullptr;
  const std::string label = host != nullptr ? host->label() : "";

  // Who calls comes first: nothing else is looked at for a caller the policy does not name.
  // A request without an Origin (no-cors) or from an opaque origin ("null") is never granted.
  if (origin.empty() || origin == "null" || host == nullptr || !config_.access ||
      !config_.access(name, label, origin)) {
    refuse(detail::not_allowed_text(name));
    return;
  }
  if (method == nullptr || std::string_view(method) != "POST") {
    refuse("Command " + name + " must be called with POST");
    return;
  }

  GPtr<GInputStream> body_stream(webkit_uri_scheme_request_get_http_body(request));
  const std::string data = read_stream(body_stream.get());
  const char* type = soup_message_headers_get_content_type(headers, nullptr);
  auto body = detail::decode_body(type != nullptr ? type : "", data);
  if (!body) {
    refuse("invalid args for command `" + name + "`: " + body.error());
    return;
  }

  auto call = std::make_shared<IpcCall>(
      this, retain(request), name, origin, label, host->view_id(), hub_->document(host->view_id()),
      body->bytes ? std::nullopt : std::optional<nlohmann::json>(std::move(body->args)));
  pending_.push_back(call);

  bool taken = false;
  if (auto it = builtins_.find(name); it != builtins_.end()) {
    taken = it->second(*call);
  }
  for (std::size_t i = 0; !taken && i < parts_.handlers.size(); ++i) {
    taken = parts_.handlers[i](*call);
  }
  if (!taken) call->reject(detail::not_found_text(name));
  // A call not answered yet stays open (pending_) until it is, or until its page goes away.
}

// ---- restart

namespace {

// The running program's file. After a package upgrade has replaced it, the kernel's link names the
// old, deleted file with " (deleted)" appended; the new program stands at the plain path.
std::string executable_path() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec || path.empty()) return "/proc/self/exe";
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.erase(path.size() - kDeleted.size());
  return path;
}

}  // namespace

void GtkApp::restart() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const std::string program = executable_path();
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    // Ending now would leave the user with no window at all: keep running.
    std::fprintf(stderr, "failed to restart: %s\n", g_strerror(rc));
    return;
  }
  exit(0);
}

// ---- window queries

void GtkApp::add_window_commands() {
  using Query = std::function<nlohmann::json(GtkWindowHost&)>;
  auto add = [this](const std::string& name, Query query) {
    builtins_.emplace(name, [this, query = std::move(query)](Invocation& call) {
      auto& ipc = static_cast<IpcCall&>(call);
      GtkWindowHost* w = host(ipc.label());
      if (w == nullptr) {
        call.reject("window not found");
        return true;
      }
      call.resolve(query(*w));
      return true;
    });
  };
  auto size = [](int w, int h) { return nlohmann::json{{"width", w}, {"height", h}}; };
  auto point = [](int x, int y) { return nlohmann::json{{"x", x}, {"y", y}}; };
  auto state = [](GtkWindowHost& w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    return g != nullptr ? gdk_window_get_state(g) : GdkWindowState{};
  };
  add("window.title", [](GtkWindowHost& w) {
    const char* t = gtk_window_get_title(w.gtk_window());
    return nlohmann::json(t != nullptr ? t : "");
  });
  add("window.scale_factor", [](GtkWindowHost& w) {
    return nlohmann::json(gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window())));
  });
  add("window.inner_size", [size](GtkWindowHost& w) {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.view()));
    return size(gtk_widget_get_allocated_width(GTK_WIDGET(w.view())) * s,
                gtk_widget_get_allocated_height(GTK_WIDGET(w.view())) * s);
  });
  add("window.outer_size", [size](GtkWindowHost& w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    GdkRectangle r{};
    if (g != nullptr) gdk_window_get_frame_extents(g, &r);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
    return size(r.width * s, r.height * s);
  });
  add("window.inner_position", [point](GtkWindowHost& w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    int x = 0, y = 0;
    if (g != nullptr) gdk_window_get_origin(g, &x, &y);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
    return point(x * s, y * s);
  });
  add("window.outer_position", [point](GtkWindowHost& w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
    GdkRectangle r{};
    if (g != nullptr) gdk_window_get_frame_extents(g, &r);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk_window()));
    return point(r.x * s, r.y * s);
  });
  add("window.is_maximized", [state](GtkWindowHost& w) {
    return nlohmann::json((state(w) & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  });
  add("window.is_minimized", [state](GtkWindowHost& w) {
    return nlohmann::json((state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0);
  });
  add("window.is_focused", [](GtkWindowHost& w) {
    return nlohmann::json(gtk_window_is_active(w.gtk_window()) != FALSE);
  });
  add("window.is_decorated", [](GtkWindowHost& w) {
    return nlohmann::json(gtk_window_get_decorated(w.gtk_window()) != FALSE);
  });
  add("window.is_resizable", [](GtkWindowHost& w) {
    return nlohmann::json(gtk_window_get_resizable(w.gtk_window()) != FALSE);
  });
  add("window.is_closable", [](GtkWindowHost& w) {
    return nlohmann::json(gtk_window_get_deletable(w.gtk_window()) != FALSE);
  });
  add("window.is_visible", [](GtkWindowHost& w) {
    return nlohmann::json(gtk_widget_get_visible(GTK_WIDGET(w.gtk_window())) != FALSE);
  });
  add("window.theme", [](GtkWindowHost&) {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return nlohmann::json(dark ? "dark" : "light");
  });
  add("window.internal_toggle_maximize", [](GtkWindowHost& w) {
    if (gtk_window_is_maximized(w.gtk_window())) {
      gtk_window_unmaximize(w.gtk_window());
    } else {
      gtk_window_maximize(w.gtk_window());
    }
    return nlohmann::json(nullptr);
  });
}

// ---- native access

WebKitWebView* web_view(App& app, std::string_view label) {
  auto* gtk = dynamic_cast<GtkApp*>(&app);
  GtkWindowHost* host = gtk != nullptr ? gtk->host(label) : nullptr;
  return host != nullptr ? host->view() : nullptr;
}

GtkWindow* gtk_window(App& app, std::string_view label) {
  auto* gtk = dynamic_cast<GtkApp*>(&app);
  GtkWindowHost* host = gtk != nullptr ? gtk->host(label) : nullptr;
  return host != nullptr ? host->gtk_window() : nullptr;
}

bool on_view_created(App& app, std::function<void(WebKitWebView*)> hook) {
  auto* gtk = dynamic_cast<GtkApp*>(&app);
  if (gtk == nullptr) return false;
  gtk->view_hook() = std::move(hook);
  return true;
}

void network_changed(App& app, bool network_available) {
  if (auto* gtk = dynamic_cast<GtkApp*>(&app)) gtk->network_changed(network_available);
}

WebKitWebContext* web_context(App& app) {
  auto* gtk = dynamic_cast<GtkApp*>(&app);
  return gtk != nullptr ? gtk->context() : nullptr;
}

}  // namespace shell::gtk

namespace shell::detail {

Result<std::unique_ptr<App>> build_app(Builder::Parts parts, Config config) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return capture::fail(std::string("cannot open display") +
                         (display != nullptr && *display != '\0'
                              ? std::string(" ") + display
                              : std::string(" (DISPLAY is not set)")));
  }
  auto app = std::make_unique<gtk::GtkApp>(std::move(parts), std::move(config));
  if (auto ok = app->init(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace shell::detail
