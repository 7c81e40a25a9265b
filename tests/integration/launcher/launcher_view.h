#pragma once
// A bare WebKitGTK window that shows the built launcher page under a custom secure scheme of its
// own, so the page has a real origin with persistent local storage. Every HTTP(S) connection of
// the view goes to a local proxy that accepts and never answers (the machine is offline, the
// font service with it); navigations to https:// are recorded and stopped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace launcher_test {

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Accepts TCP connections on 127.0.0.1 and holds them open without a reply; remembers what the
// clients sent first (for a proxy: "CONNECT host:443 ...").
class BlackholeProxy {
 public:
  BlackholeProxy();
  ~BlackholeProxy();
  BlackholeProxy(const BlackholeProxy&) = delete;
  BlackholeProxy& operator=(const BlackholeProxy&) = delete;

  std::string url() const;
  // Everything the clients sent so far, one connection after another.
  std::string received() const;

 private:
  struct Connection;
  static gboolean on_incoming(GSocketService*, GSocketConnection*, GObject*, gpointer self);
  static void on_read(GObject* source, GAsyncResult* result, gpointer conn);

  GPtr<GSocketService> service_;
  guint16 port_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::string received_;
};

struct ViewOptions {
  std::string data_dir;  // persistent profile: local storage survives a new LauncherView on it
  // Script run at document start in the page's world before the page's own, e.g. a stand-in for
  // the program's bridge. Empty: none.
  std::string document_start_script;
};

class LauncherView {
 public:
  explicit LauncherView(ViewOptions options);
  ~LauncherView();
  LauncherView(const LauncherView&) = delete;
  LauncherView& operator=(const LauncherView&) = delete;

  // Replaces the document-start script for the next loads.
  void set_document_start_script(const std::string& source);

  // Loads the page with the given query ("" or e.g. "?switch") and waits until the script has
  // chosen a view.
  void open(const std::string& query = "");

  // Runs `body` as an async function in the page (await allowed, `return` gives the result) and
  // returns the result as JSON text; an exception's message is returned as "error: ...".
  std::string eval(const std::string& body);
  // Waits until `expression` is true in the page or `timeout_ms` passes; returns whether it
  // became true.
  bool wait_for(const std::string& expression, int timeout_ms);
  // Runs the main loop for `ms` milliseconds.
  void pump(int ms);

  // Keyboard input delivered as real key events to the focused element of the window; each
  // returns once the page has seen them.
  void press(guint keyval);
  void type(const std::string& ascii);

  // The https:// addresses the page tried to leave for (and was stopped at), in order.
  const std::vector<std::string>& navigations() const { return navigations_; }
  const BlackholeProxy& proxy() const { return proxy_; }

  // Snapshot of the visible page as PNG; the same as an ARGB32 image for pixel checks.
  bool snapshot(const std::string& png_path);
  struct Pixels {
    int width = 0, height = 0, stride = 0;
    std::vector<unsigned char> data;  // cairo ARGB32, native byte order
    // r, g, b of one pixel
    std::array<int, 3> at(int x, int y) const;
  };
  std::optional<Pixels> pixels();

 private:
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  void key_event(GdkEventType type, guint keyval);
  void wait_for_keys();
  using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
  Surface take_snapshot();

  BlackholeProxy proxy_;
  std::string page_;
  GPtr<WebKitWebsiteDataManager> data_manager_;
  GPtr<WebKitWebContext> context_;
  GPtr<WebKitUserContentManager> content_;
  GtkWidget* window_ = nullptr;  // owns the view
  WebKitWebView* view_ = nullptr;
  std::vector<std::string> navigations_;
  int keys_sent_ = 0;
  int commits_ = 0;  // documents committed in the view
};

// The configured page as built for the tests.
std::string read_page();

}  // namespace launcher_test
