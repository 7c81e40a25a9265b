// The web engine on Linux: GTK 3 windows hosting WebKitGTK views, the own origin and the ipc
// scheme. Everything that decides lives in the portable core (../core.cpp); this file only
// drives WebKitGTK and reports what it sees.
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "../core.h"
#include "../engine.h"
#include "caret_rest.h"
#include "gobject.h"
#include "page_road.h"
#include "shell/gtk.h"
#include "sni_tray.h"

extern char** environ;

namespace shell::gtk {
namespace {

using engine::ViewId;

constexpr const char* kIpcScheme = "ipc";

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, std::string_view why) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, std::string(why).c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Finishes one scheme request exactly once; unanswered, it fails the request when it goes.
class SchemeResponder final : public engine::Responder {
 public:
  explicit SchemeResponder(WebKitURISchemeRequest* request) : request_(retain(request)) {}
  ~SchemeResponder() override {
    if (request_) finish_error(request_.get(), G_IO_ERROR_CANCELLED, "the request was dropped");
  }

  void respond(engine::Response r) override {
    if (!request_) return;
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(r.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), r.content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers)
      soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes h
    webkit_uri_scheme_request_finish_with_response(request_.get(), response.get());
    request_.reset();
  }

  void fail(std::string_view why) override {
    if (!request_) return;
    finish_error(request_.get(),
                 why.starts_with("not found") ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_CANCELLED, why);
    request_.reset();
  }

 private:
  GPtr<WebKitURISchemeRequest> request_;
};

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

bool remote(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://");
}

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

// The folder that holds the shell's web-process extension: the configured one, else the one
// beside the program; nullopt when the module is not there (messages then go as scripts).
std::optional<std::string> page_road_folder(const Config& config) {
  std::filesystem::path folder = config.web_extensions_dir;
  if (folder.empty()) {
    folder = std::filesystem::path(executable_path()).parent_path() / QV_PAGE_ROAD_FROM_PROGRAM;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(folder / QV_PAGE_ROAD_MODULE, ec)) return std::nullopt;
  return folder.lexically_normal().string();
}

}  // namespace

class GtkEngine;

// The road into pages through the web-process extension. Replies to messages still on their
// way hold it weakly: they may come back after the engine has gone.
struct PageRoad {
  explicit PageRoad(GtkEngine* e) : engine(e) {}
  GtkEngine* const engine;
  bool open = false;                        // the extension is there: batches go through it
  std::atomic<std::uint64_t> by_socket{0};  // written from the posting threads too
  std::uint64_t by_message = 0;
  std::uint64_t by_script = 0;
};

// The sockets of the views' current documents (page_road.h), each from when the extension has
// taken its other end. The main thread opens and closes them; any thread writes to them, and a
// socket stays open while one does.
class RoadSockets {
 public:
  using Socket = std::shared_ptr<const page_road::Fd>;

  void open(ViewId view, page_road::Fd fd) {
    auto socket = std::make_shared<const page_road::Fd>(std::move(fd));
    std::lock_guard lock(mutex_);
    sockets_.insert_or_assign(view, std::move(socket));
  }
  void close(ViewId view) {
    Socket gone;  // closed outside the lock
    std::lock_guard lock(mutex_);
    if (auto it = sockets_.find(view); it != sockets_.end()) {
      gone = std::move(it->second);
      sockets_.erase(it);
    }
  }
  // Closes `socket` if it still is the view's.
  void close(ViewId view, const Socket& socket) {
    Socket gone;
    std::lock_guard lock(mutex_);
    if (auto it = sockets_.find(view); it != sockets_.end() && it->second == socket) {
      gone = std::move(it->second);
      sockets_.erase(it);
    }
  }
  Socket find(ViewId view) const {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(view);
    return it != sockets_.end() ? it->second : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::map<ViewId, Socket> sockets_;  // guarded by mutex_
};

// A batch as kDeliver carries it (page_road.h): a message that is an array of bytes travels as
// those bytes, any other as its JSON text.
VariantPtr batch_parameters(std::string_view token, std::span<const detail::Delivery> batch) {
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("a(ttbay)"));
  std::string bytes;
  for (const auto& d : batch) {
    const bool as_bytes = page_road::as_bytes(d.json, bytes);
    const std::string& payload = as_bytes ? bytes : d.json;
    g_variant_builder_add(&items, "(ttb@ay)", static_cast<guint64>(d.channel),
                          static_cast<guint64>(d.index), as_bytes ? TRUE : FALSE,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, payload.data(),
                                                    payload.size(), sizeof(char)));
  }
  return VariantPtr(g_variant_ref_sink(
      g_variant_new("(s@a(ttbay))", std::string(token).c_str(), g_variant_builder_end(&items))));
}

enum class Written {
  yes,
  not_now,  // larger than a packet, or the socket is full: the web process is behind
  broken,   // the page's web process has gone
};

// Writes a batch's parameters to a page's socket as one packet, without waiting.
Written write_batch(const page_road::Fd& socket, GVariant* parameters) {
  const gsize size = g_variant_get_size(parameters);
  if (size > page_road::kMaxPacket) return Written::not_now;
  if (send(socket.get(), g_variant_get_data(parameters), size, MSG_DONTWAIT | MSG_NOSIGNAL) ==
      static_cast<ssize_t>(size))
    return Written::yes;
  return errno == EAGAIN || errno == EWOULDBLOCK ? Written::not_now : Written::broken;
}

// One batch sent through the extension as a user message, until its reply.
struct InFlight {
  std::weak_ptr<PageRoad> road;
  ViewId view;
  std::string global;
  VariantPtr parameters;  // as sent (page_road::kDeliverType)
};

// A socket offered to a page for its document, until the extension's reply.
struct Opening {
  std::weak_ptr<PageRoad> road;
  ViewId view;
  std::uint64_t serial;  // the view's opening this is (a newer document asks anew)
  page_road::Fd socket;  // our end
};

// One window with its view.
struct ViewHost {
  GtkEngine* engine = nullptr;
  ViewId id = 0;
  GtkWidget* window = nullptr;  // owned by GTK's list of toplevels until destroyed
  WebKitWebView* view = nullptr;
  bool committed = false;  // the current navigation has committed a document
  guint timer = 0;         // the navigation's time-out, while a web page is awaited
  bool timed_out = false;  // the navigation was stopped by that time-out
  WebKitHardwareAccelerationPolicy web_policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  std::uint64_t road_serial = 0;  // openings of a socket asked for so far

  void stop_timer() {
    if (timer != 0) g_source_remove(timer);
    timer = 0;
  }
};

class GtkEngine final : public engine::Engine {
 public:
  GtkEngine(const Config& config, engine::EngineEvents& events)
      : config_(config), events_(events) {}

  ~GtkEngine() override {
    road_.reset();  // replies that come back while the views close find no engine
    if (network_handler_ != 0)
      g_signal_handler_disconnect(g_network_monitor_get_default(), network_handler_);
    for (auto& [id, host] : views_) {
      host->stop_timer();
      if (host->window != nullptr) {
        g_signal_handlers_disconnect_by_data(host->window, host.get());
        g_signal_handlers_disconnect_by_data(host->view, host.get());
        gtk_widget_destroy(host->window);
      }
    }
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
                                        G_CALLBACK(&GtkEngine::on_network_changed), this);
    for (const auto& cert : config_.trusted_certificates) {
      GError* raw = nullptr;
      GPtr<GTlsCertificate> tls(g_tls_certificate_new_from_pem(cert.pem.c_str(), -1, &raw));
      ErrorPtr error(raw);
      if (!tls)
        return base::fail("invalid certificate for " + cert.host + ": " + error_text(error.get()));
      webkit_web_context_allow_tls_certificate_for_host(context_.get(), tls.get(),
                                                        cert.host.c_str());
    }
    // Before any web process starts: each loads the extension with the bridge's name.
    if (const auto folder = page_road_folder(config_)) {
      webkit_web_context_set_web_extensions_directory(context_.get(), folder->c_str());
      webkit_web_context_set_web_extensions_initialization_user_data(
          context_.get(), g_variant_new(page_road::kInitType, page_road::kVersion,
                                        config_.page_names.global.c_str()));
      road_->open = true;
    }
    webkit_web_context_register_uri_scheme(context_.get(), config_.scheme.c_str(),
                                           &GtkEngine::on_own_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context_.get(), kIpcScheme, &GtkEngine::on_ipc_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    for (const char* scheme : {config_.scheme.c_str(), kIpcScheme}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    return {};
  }

  // Engine
  void add_document_start_script(std::string script) override {
    scripts_.push_back(std::move(script));
  }

  Result<ViewId> create_window(const WindowConfig& config, std::string_view url) override;

  void load(ViewId id, std::string_view url) override {
    auto* h = host(id);
    if (h == nullptr) return;
    if (!reporting_) {
      webkit_web_view_load_uri(h->view, std::string(url).c_str());
      return;
    }
    // The engine is still ending the failed load: a load started now would be taken for part of
    // it. The failure counts as handled.
    alternate_loaded_ = true;
    std::shared_ptr<WebKitWebView> view(WEBKIT_WEB_VIEW(g_object_ref(h->view)), g_object_unref);
    run_on_main_later([view, url = std::string(url)] {
      if (gtk_widget_get_parent(GTK_WIDGET(view.get())) != nullptr)
        webkit_web_view_load_uri(view.get(), url.c_str());
    });
  }
  void load_alternate_html(ViewId id, std::string_view html, std::string_view failed) override {
    if (auto* h = host(id)) {
      webkit_web_view_load_alternate_html(h->view, std::string(html).c_str(),
                                          std::string(failed).c_str(), nullptr);
      alternate_loaded_ = true;
    }
  }
  void evaluate_script(ViewId id, std::string_view script) override {
    if (auto* h = host(id)) {
      webkit_web_view_evaluate_javascript(h->view, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }
  // Through the extension while it is there (page_road.h): on the document's socket once the
  // extension has taken it, else in a user message; the extension makes the page's values and
  // hands them to the bridge. A user message's reply tells whether the bridge was called; a web
  // process that has no extension answers that it did not handle the message, and from then on
  // batches go as scripts, that one included.
  void deliver(ViewId id, std::string_view global, std::string_view token,
               std::vector<detail::Delivery> batch) override {
    auto* h = host(id);
    if (h == nullptr) return;
    if (!road_->open) {
      ++road_->by_script;
      Engine::deliver(id, global, token, std::move(batch));
      return;
    }
    VariantPtr parameters = batch_parameters(token, batch);
    if (const auto socket = sockets_.find(id)) {
      // Too large, or the web process is behind (the socket is full): this one goes as a user
      // message, which the engine queues for as long as it takes. A socket that failed otherwise
      // (the page's web process has gone) is given up.
      switch (write_batch(*socket, parameters.get())) {
        case Written::yes:
          road_->by_socket.fetch_add(1, std::memory_order_relaxed);
          return;
        case Written::broken:
          sockets_.close(id, socket);
          break;
        case Written::not_now:
          break;
      }
    }
    auto flight =
        std::make_unique<InFlight>(InFlight{road_, id, std::string(global), std::move(parameters)});
    WebKitUserMessage* message =
        webkit_user_message_new(page_road::kDeliver, flight->parameters.get());  // floating
    // The reply's callback takes the flight back: it is called exactly once.
    webkit_web_view_send_message_to_page(h->view, message, nullptr, &GtkEngine::on_delivered,
                                         flight.release());
  }
  // From the posting thread: on the socket of the view's current document while there is one
  // and it has room, which wakes only the page's web process. Anything else is left to deliver.
  bool deliver_now(ViewId id, std::string_view token, const detail::Delivery& d) override {
    const auto socket = sockets_.find(id);
    if (!socket) return false;
    const VariantPtr parameters = batch_parameters(token, std::span(&d, 1));
    if (write_batch(*socket, parameters.get()) != Written::yes) return false;
    road_->by_socket.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void set_title(ViewId id, std::string_view title) override {
    if (auto* h = host(id)) gtk_window_set_title(GTK_WINDOW(h->window), std::string(title).c_str());
  }
  bool show(ViewId id) override {
    auto* h = host(id);
    if (h == nullptr) return false;
    gtk_widget_show(h->window);
    return true;
  }
  bool unminimize(ViewId id) override {
    auto* h = host(id);
    if (h == nullptr) return false;
    gtk_window_deiconify(GTK_WINDOW(h->window));
    return true;
  }
  bool focus(ViewId id) override {
    auto* h = host(id);
    if (h == nullptr) return false;
    gtk_window_present(GTK_WINDOW(h->window));
    return true;
  }
  bool toggle_maximize(ViewId id) override {
    auto* h = host(id);
    if (h == nullptr) return false;
    GtkWindow* w = GTK_WINDOW(h->window);
    if (gtk_window_is_maximized(w)) {
      gtk_window_unmaximize(w);
    } else {
      gtk_window_maximize(w);
    }
    return true;
  }
  std::optional<engine::WindowFacts> facts(ViewId id) const override;
  void close(ViewId id) override {
    if (auto* h = host(id)) gtk_widget_destroy(h->window);
  }
  void clear_browsing_data(ViewId) override {
    webkit_website_data_manager_clear(data_manager_.get(), WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
                                      nullptr, nullptr);
  }
  void run() override {
    if (quit_) return;
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
  }
  void quit() override {
    quit_ = true;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }
  bool network_available() const override {
    return g_network_monitor_get_network_available(g_network_monitor_get_default()) != FALSE;
  }
  std::string own_origin() const override { return shell::own_origin(config_); }
  // Whether `uri` is one of our own pages, served from our own origin.
  bool is_own(std::string_view uri) const { return uri.starts_with(own_origin() + "/"); }
  std::string call_endpoint() const override { return std::string(kIpcScheme) + "://localhost/"; }

  // Native access
  WebKitWebView* web_view(ViewId id) const {
    auto* h = host(id);
    return h != nullptr ? h->view : nullptr;
  }
  GtkWindow* window(ViewId id) const {
    auto* h = host(id);
    return h != nullptr ? GTK_WINDOW(h->window) : nullptr;
  }
  WebKitWebContext* context() const { return context_.get(); }
  std::function<void(WebKitWebView*)>& view_hook() { return view_hook_; }
  engine::EngineEvents& events() { return events_; }
  DeliveryCounts delivery_counts() const {
    return {road_->by_socket.load(std::memory_order_relaxed), road_->by_message, road_->by_script};
  }

 private:
  ViewHost* host(ViewId id) const {
    auto it = views_.find(id);
    return it != views_.end() && it->second->window != nullptr ? it->second.get() : nullptr;
  }
  ViewId id_of(WebKitWebView* view) const {
    for (const auto& [id, h] : views_) {
      if (h->view == view && h->window != nullptr) return id;
    }
    return 0;
  }

  static void on_delivered(GObject* view, GAsyncResult* result, gpointer flight);
  static void on_opened(GObject* view, GAsyncResult* result, gpointer opening);
  void open_road(ViewHost& h);
  static void on_own_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_destroy(GtkWidget*, gpointer host);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer host);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer host);
  static gboolean on_tls_failed(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags,
                                gpointer host);
  static gboolean on_timeout(gpointer host);
  static void on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) {
    static_cast<GtkEngine*>(self)->events_.on_network_changed(available != FALSE);
  }
  void paint_for(ViewHost& h, std::string_view uri);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer host);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer host);
  bool report_failure(ViewHost& h, NavigationFailure failure);

  const Config& config_;
  engine::EngineEvents& events_;
  GPtr<WebKitWebsiteDataManager> data_manager_;
  GPtr<WebKitWebContext> context_;
  std::vector<std::string> scripts_;
  std::map<ViewId, std::unique_ptr<ViewHost>> views_;
  ViewId next_view_ = 1;
  std::function<void(WebKitWebView*)> view_hook_;
  CaretRest caret_rest_{[this](WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr && is_own(uri);
  }};
  GMainLoop* loop_ = nullptr;
  bool quit_ = false;
  bool alternate_loaded_ = false;  // set by load_alternate_html while a failure is reported
  bool reporting_ = false;         // a failure is being reported to the core
  gulong network_handler_ = 0;
  std::shared_ptr<PageRoad> road_ = std::make_shared<PageRoad>(this);
  RoadSockets sockets_;
};

Result<ViewId> GtkEngine::create_window(const WindowConfig& config, std::string_view url) {
  GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  for (const auto& source : scripts_) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
  }
  const ViewId id = next_view_++;
  auto owned = std::make_unique<ViewHost>();
  owned->engine = this;
  owned->id = id;
  ViewHost* h = owned.get();
  views_.emplace(id, std::move(owned));

  h->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                         "user-content-manager", content.get(), nullptr));
  g_signal_connect(h->view, "load-changed", G_CALLBACK(&GtkEngine::on_load_changed), h);
  g_signal_connect(h->view, "load-failed", G_CALLBACK(&GtkEngine::on_load_failed), h);
  g_signal_connect(h->view, "load-failed-with-tls-errors", G_CALLBACK(&GtkEngine::on_tls_failed),
                   h);
  g_signal_connect(h->view, "decide-policy", G_CALLBACK(&GtkEngine::on_decide_policy), h);
  g_signal_connect(h->view, "permission-request", G_CALLBACK(&GtkEngine::on_permission), h);
  h->web_policy =
      webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(h->view));

  h->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(h->window);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  gtk_window_set_resizable(w, config.resizable);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.icon && config.icon->width > 0 &&
      config.icon->rgba.size() ==
          static_cast<std::size_t>(config.icon->width) * config.icon->height * 4) {
    GBytes* bytes = g_bytes_new(config.icon->rgba.data(), config.icon->rgba.size());
    GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                     config.icon->width, config.icon->height,
                                                     config.icon->width * 4));
    g_bytes_unref(bytes);
    gtk_window_set_icon(w, pixbuf.get());
  }
  paint_for(*h, url);  // before the first document, which keeps the way it was begun with
  if (!config.file_drop) gtk_drag_dest_unset(GTK_WIDGET(h->view));
  gtk_container_add(GTK_CONTAINER(h->window), GTK_WIDGET(h->view));
  g_signal_connect(h->window, "destroy", G_CALLBACK(&GtkEngine::on_destroy), h);
  caret_rest_.watch(h->view);
  gtk_widget_show_all(h->window);
  if (view_hook_) view_hook_(h->view);
  webkit_web_view_load_uri(h->view, std::string(url).c_str());
  return id;
}

std::optional<engine::WindowFacts> GtkEngine::facts(ViewId id) const {
  auto* h = host(id);
  if (h == nullptr) return std::nullopt;
  GtkWindow* w = GTK_WINDOW(h->window);
  GtkWidget* widget = GTK_WIDGET(w);
  GdkWindow* g = gtk_widget_get_window(widget);
  const int s = gtk_widget_get_scale_factor(widget);
  const int vs = gtk_widget_get_scale_factor(GTK_WIDGET(h->view));
  engine::WindowFacts f;
  const char* title = gtk_window_get_title(w);
  f.title = title != nullptr ? title : "";
  f.scale_factor = s;
  f.inner_width = gtk_widget_get_allocated_width(GTK_WIDGET(h->view)) * vs;
  f.inner_height = gtk_widget_get_allocated_height(GTK_WIDGET(h->view)) * vs;
  GdkRectangle frame{};
  int x = 0, y = 0;
  if (g != nullptr) {
    gdk_window_get_frame_extents(g, &frame);
    gdk_window_get_origin(g, &x, &y);
  }
  f.outer_width = frame.width * s;
  f.outer_height = frame.height * s;
  f.outer_x = frame.x * s;
  f.outer_y = frame.y * s;
  f.inner_x = x * s;
  f.inner_y = y * s;
  const GdkWindowState state = g != nullptr ? gdk_window_get_state(g) : GdkWindowState{};
  f.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  f.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  f.focused = gtk_window_is_active(w) != FALSE;
  f.decorated = gtk_window_get_decorated(w) != FALSE;
  f.resizable = gtk_window_get_resizable(w) != FALSE;
  f.closable = gtk_window_get_deletable(w) != FALSE;
  f.visible = gtk_widget_get_visible(widget) != FALSE;
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  f.dark_theme = dark != FALSE;
  return f;
}

// ---- signals

void GtkEngine::on_destroy(GtkWidget*, gpointer p) {
  auto* h = static_cast<ViewHost*>(p);
  // The view may outlive its window for a while: it reports nothing more.
  if (h->view != nullptr) g_signal_handlers_disconnect_by_data(h->view, h);
  h->stop_timer();
  h->window = nullptr;
  h->view = nullptr;
  h->engine->sockets_.close(h->id);
  h->engine->events_.on_window_closed(h->id);
}

void GtkEngine::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
  auto* h = static_cast<ViewHost*>(p);
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    // The view does not tell yet where a navigation the page started is going; own-origin pages
    // are answered from memory at once, so only a web page ever waits for the time-out.
    h->stop_timer();
    h->timed_out = false;
    const auto timeout = h->engine->config_.navigation_timeout;
    if (timeout.count() > 0)
      h->timer = g_timeout_add(static_cast<guint>(timeout.count()), &GtkEngine::on_timeout, h);
    // A document is rendered the way chosen while its navigation is on its way: switching at
    // commit is too late for the document being committed. A redirect may change the origin.
    const char* target = webkit_web_view_get_uri(h->view);
    h->engine->paint_for(*h, target != nullptr ? target : "");
    if (event == WEBKIT_LOAD_STARTED) {
      h->engine->caret_rest_.wake();
      h->committed = false;
      h->engine->events_.on_load_started(h->id);
    }
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    h->stop_timer();
    h->committed = true;
    const char* raw = webkit_web_view_get_uri(h->view);
    const std::string uri = raw != nullptr ? raw : "";
    h->engine->paint_for(*h, uri);
    h->engine->events_.on_document_committed(h->id, uri);
    h->engine->open_road(*h);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    h->stop_timer();
  }
}

// Our own pages are painted without accelerated compositing: a page at rest then costs nothing
// but the few pixels that change (the caret's blink), where the compositor would draw the whole
// window again for each. Web pages get the engine's own choice.
void GtkEngine::paint_for(ViewHost& h, std::string_view uri) {
  const bool ours = is_own(uri);
  WebKitSettings* settings = webkit_web_view_get_settings(h.view);
  const auto policy = ours ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : h.web_policy;
  if (webkit_settings_get_hardware_acceleration_policy(settings) != policy)
    webkit_settings_set_hardware_acceleration_policy(settings, policy);
}

gboolean GtkEngine::on_timeout(gpointer p) {
  auto* h = static_cast<ViewHost*>(p);
  h->timer = 0;
  h->timed_out = true;
  webkit_web_view_stop_loading(h->view);  // load-failed follows, as cancelled
  return G_SOURCE_REMOVE;
}

bool GtkEngine::report_failure(ViewHost& h, NavigationFailure failure) {
  if (h.committed || !remote(failure.uri)) return false;
  alternate_loaded_ = false;
  reporting_ = true;
  events_.on_navigation_failed(h.id, std::move(failure));
  reporting_ = false;
  return std::exchange(alternate_loaded_, false);
}

gboolean GtkEngine::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                                   gpointer p) {
  auto* h = static_cast<ViewHost*>(p);
  h->stop_timer();
  const bool timed_out = std::exchange(h->timed_out, false);
  // Once the page has started to arrive, what it shows is the hosted application's.
  if (event == WEBKIT_LOAD_COMMITTED) return FALSE;
  auto kind = failure_kind(error);
  std::string text = error != nullptr ? error->message : "";
  if (timed_out) {
    // Our own time-out stopped it: the engine only saw a cancelled load.
    kind = NavigationFailureKind::timed_out;
    text =
        "No answer within " + std::to_string(h->engine->config_.navigation_timeout.count()) + " ms";
  }
  if (!kind) return FALSE;
  NavigationFailure failure{uri != nullptr ? uri : "", *kind, std::move(text)};
  return h->engine->report_failure(*h, std::move(failure)) ? TRUE : FALSE;
}

// A certificate the engine does not trust ends the navigation here: nothing lets the page through
// anyway. Without a page of the core's in its place, the engine's own error page follows.
gboolean GtkEngine::on_tls_failed(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                  GTlsCertificateFlags flags, gpointer p) {
  auto* h = static_cast<ViewHost*>(p);
  h->stop_timer();
  h->timed_out = false;
  NavigationFailure failure{uri != nullptr ? uri : "", NavigationFailureKind::tls, tls_text(flags)};
  return h->engine->report_failure(*h, std::move(failure)) ? TRUE : FALSE;
}

gboolean GtkEngine::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer p) {
  auto* h = static_cast<ViewHost*>(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string_view uri = raw != nullptr ? raw : "";
  const auto answer = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                          ? h->engine->events_.decide_new_window(h->id, uri)
                          : h->engine->events_.decide_navigation(h->id, uri);
  if (answer == engine::Decision::allow) return FALSE;  // WebKit goes on as it would
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkEngine::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer p) {
  auto* h = static_cast<ViewHost*>(p);
  engine::PermissionKind kind = engine::PermissionKind::other;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    kind = webkit_user_media_permission_is_for_video_device(
               WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request))
               ? engine::PermissionKind::camera
               : engine::PermissionKind::microphone;
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    kind = engine::PermissionKind::geolocation;
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    kind = engine::PermissionKind::notifications;
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    kind = engine::PermissionKind::clipboard;
  }
  const char* uri = webkit_web_view_get_uri(h->view);
  if (h->engine->events_.decide_permission(h->id, kind, uri != nullptr ? uri : "") ==
      engine::Decision::allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// ---- channel messages

// A socket of the page's own for the document just committed (page_road.h): batches written to
// it skip the engine's message round trip. Until the extension has taken it, and without the
// extension, batches go as user messages (and from there as scripts).
void GtkEngine::open_road(ViewHost& h) {
  sockets_.close(h.id);
  const std::uint64_t serial = ++h.road_serial;
  if (!road_->open) return;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return;
  page_road::Fd ours(ends[0]);
  const page_road::Fd theirs(ends[1]);
  GPtr<GUnixFDList> list(g_unix_fd_list_new());
  if (g_unix_fd_list_append(list.get(), theirs.get(), nullptr) < 0) return;  // takes a duplicate
  auto opening = std::make_unique<Opening>(Opening{road_, h.id, serial, std::move(ours)});
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(page_road::kOpen, nullptr, list.get());  // floating
  webkit_web_view_send_message_to_page(h.view, message, nullptr, &GtkEngine::on_opened,
                                       opening.release());
}

void GtkEngine::on_opened(GObject* view, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Opening> opening(static_cast<Opening*>(data));
  GError* raw = nullptr;
  GPtr<WebKitUserMessage> reply(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &raw));
  ErrorPtr error(raw);
  const auto road = opening->road.lock();
  if (!road) return;
  if (!reply) {
    if (g_error_matches(error.get(), WEBKIT_USER_MESSAGE_ERROR,
                        WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE))
      road->open = false;  // no extension in the page's web process
    return;
  }
  GVariant* answer = webkit_user_message_get_parameters(reply.get());
  gboolean taken = FALSE;
  if (answer != nullptr && g_variant_is_of_type(answer, G_VARIANT_TYPE(page_road::kDeliveredType)))
    g_variant_get(answer, page_road::kDeliveredType, &taken);
  ViewHost* h = road->engine->host(opening->view);
  // A reply for a document the view has left behind, or an offer the page did not take.
  if (h == nullptr || h->road_serial != opening->serial || !taken) return;
  road->engine->sockets_.open(opening->view, std::move(opening->socket));
}

void GtkEngine::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<InFlight> flight(static_cast<InFlight*>(data));
  GError* raw = nullptr;
  GPtr<WebKitUserMessage> reply(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &raw));
  ErrorPtr error(raw);
  const auto road = flight->road.lock();
  if (!road) return;
  if (reply) {
    GVariant* answer = webkit_user_message_get_parameters(reply.get());
    gboolean called = FALSE;
    if (answer != nullptr &&
        g_variant_is_of_type(answer, G_VARIANT_TYPE(page_road::kDeliveredType)))
      g_variant_get(answer, page_road::kDeliveredType, &called);
    if (called) ++road->by_message;
    return;
  }
  // Any other failure: the page closed or its web process ended with the message.
  if (!g_error_matches(error.get(), WEBKIT_USER_MESSAGE_ERROR,
                       WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE))
    return;
  // The web process runs without the extension (it did not load, or is of another build).
  road->open = false;
  const char* token = nullptr;
  GVariant* items = nullptr;
  g_variant_get(flight->parameters.get(), "(&s@a(ttbay))", &token, &items);
  const VariantPtr owned(items);
  ++road->by_script;
  road->engine->evaluate_script(
      flight->view,
      detail::delivery_script_of_text(flight->global, token, page_road::batch_json(items)));
}

// ---- requests

void GtkEngine::on_own_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* e = static_cast<GtkEngine*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const bool ours = parsed != nullptr && g_uri_get_host(parsed) != nullptr &&
                    e->config_.host == g_uri_get_host(parsed);
  if (parsed != nullptr) g_uri_unref(parsed);
  if (!ours) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, std::string("not found: ") + uri);
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  engine::Request r;
  r.kind = engine::RequestKind::own_origin;
  r.view = view != nullptr ? e->id_of(view) : 0;
  r.method = "GET";
  r.uri = uri;
  r.path = path != nullptr && *path != '\0' ? path : "/";
  e->events_.on_request(std::move(r), std::make_unique<SchemeResponder>(request));
}

void GtkEngine::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* e = static_cast<GtkEngine*>(self);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* type =
      headers != nullptr ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  engine::Request r;
  r.kind = engine::RequestKind::call;
  r.view = view != nullptr ? e->id_of(view) : 0;
  r.method = method != nullptr ? method : "";
  r.uri = webkit_uri_scheme_request_get_uri(request);
  r.path = path != nullptr ? path : "";
  r.origin = origin != nullptr ? origin : "";
  r.own_origin = r.origin == e->own_origin();
  r.content_type = type != nullptr ? type : "";  // what the page declared; the body stays unread
  // The body is never read: the bridge writes a call's arguments into its URL. WebKitGTK 2.50
  // resolves a Blob in a body (or in a FormData part) through a blob registry that exists only
  // in its network process, so webkit_uri_scheme_request_get_http_body ends this process on
  // any request carrying one, and the headers cannot tell such a body from a text one (a Blob
  // may carry any Content-Type).
  e->events_.on_request(std::move(r), std::make_unique<SchemeResponder>(request));
}

// ---- native access

namespace {

GtkEngine* engine_of(App& app) {
  auto* core = dynamic_cast<detail::Core*>(&app);
  return core != nullptr ? dynamic_cast<GtkEngine*>(core->engine()) : nullptr;
}

}  // namespace

WebKitWebView* web_view(App& app, std::string_view label) {
  auto* e = engine_of(app);
  return e != nullptr ? e->web_view(static_cast<detail::Core&>(app).view_of(label)) : nullptr;
}

GtkWindow* gtk_window(App& app, std::string_view label) {
  auto* e = engine_of(app);
  return e != nullptr ? e->window(static_cast<detail::Core&>(app).view_of(label)) : nullptr;
}

bool on_view_created(App& app, std::function<void(WebKitWebView*)> hook) {
  auto* e = engine_of(app);
  if (e == nullptr) return false;
  e->view_hook() = std::move(hook);
  return true;
}

void network_changed(App& app, bool network_available) {
  if (auto* e = engine_of(app)) e->events().on_network_changed(network_available);
}

WebKitWebContext* web_context(App& app) {
  auto* e = engine_of(app);
  return e != nullptr ? e->context() : nullptr;
}

DeliveryCounts delivery_counts(App& app) {
  auto* e = engine_of(app);
  return e != nullptr ? e->delivery_counts() : DeliveryCounts{};
}

}  // namespace shell::gtk

namespace shell::engine {

Result<std::unique_ptr<Engine>> make_engine(const Config& config, EngineEvents& events) {
  // The engine's monitor of the system's memory polls /proc/meminfo and the memory cgroup's
  // files every 5 s, reading them one byte per system call, and keeps the web process's main
  // thread waking with it: most of what a page of ours costs at rest. All it does is tell web
  // processes to drop caches when the whole system runs low; each web process still holds its
  // own memory to its limit, checked every 30 s. Off, before the engine's first process starts.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return base::fail(std::string("cannot open display") +
                      (display != nullptr && *display != '\0'
                           ? std::string(" ") + display
                           : std::string(" (DISPLAY is not set)")));
  }
  auto e = std::make_unique<gtk::GtkEngine>(config, events);
  if (auto ok = e->init(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<Engine>(std::move(e));
}

}  // namespace shell::engine

namespace shell::detail {

Result<void> relaunch_process() {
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
  const std::string program = gtk::executable_path();
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return base::fail(std::string("failed to restart: ") + g_strerror(rc));
  return {};
}

std::shared_ptr<TrayFacility> make_platform_tray(const AppInfo& info) {
  return gtk::make_sni_tray(info.identifier, info.name);
}

}  // namespace shell::detail
