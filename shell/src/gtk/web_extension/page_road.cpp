// The shell's web-process extension: WebKitWebProcess loads it from the folder the engine names
// (gtk_app.cpp) and it hands channel messages to the bridge of the main frame's current
// document without compiling a script for each: the batch arrives as a packet on a socket the
// engine gave the page for its current document (or, until then, in one of the engine's user
// messages; ../page_road.h), becomes the page's values (frames through a typed array, the rest
// through the JavaScript engine's JSON reader) and is passed to
// `window[global].__deliver(token, batch)` by a direct call.
//
// It adds nothing a page can see or call and sends nothing of a page's to the UI process: it
// only answers the engine's own messages (with whether the bridge was there), and only in the
// main frame. A page cannot reach it: the engine's messages and the socket have no page-side
// sender (script has no way to a file descriptor), and the bridge's global is defined own,
// non-writable and non-configurable, and frozen, at document start before any page script
// runs, so the function found there is the bridge's. Its token check drops a batch meant for
// another document before anything a page could have replaced sees it.
//
// Built without sanitizers: it runs inside the system's web process, whatever the program is
// built with.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "../gobject.h"
#include "../page_road.h"

namespace {

using shell::gtk::GPtr;
namespace road = shell::gtk::page_road;

// The bridge's global name, set once when the web process starts.
std::string& bridge_global() {
  static std::string name;
  return name;
}

// Makes a message that travelled as bytes into the array of their numbers the page gets, from a
// Uint8Array, without anything a page script can replace: made for each document when its
// window object appears, before any script of the document runs, it holds the engine's own
// Array.prototype.slice, bound to Function.prototype.call. Slicing a typed array makes a plain
// array (a typed array is no array, so no species is asked for) and defines its elements, and
// reading a typed array's elements runs no script. Nothing of it is left where the page can
// reach it. (Measured here: ≈0.23 ms for a frame's 3,200 values, half of what reading them as
// JSON text takes; Array.prototype.map is slower still.)
constexpr const char kToArray[] =
    "(() => { 'use strict'; const slice = Function.prototype.call.bind(Array.prototype.slice);"
    " return (bytes) => slice(bytes); })()";

struct Converter {
  GPtr<JSCContext> context;  // the document's
  GPtr<JSCValue> to_array;
};

// Each page's converter for its main frame's current document; main thread only.
std::unordered_map<WebKitWebPage*, Converter>& converters() {
  static std::unordered_map<WebKitWebPage*, Converter> all;
  return all;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  Converter converter;
  converter.context.reset(webkit_frame_get_js_context_for_script_world(frame, world));
  if (converter.context) {
    converter.to_array.reset(jsc_context_evaluate(converter.context.get(), kToArray, -1));
    if (jsc_context_get_exception(converter.context.get()) != nullptr) {
      jsc_context_clear_exception(converter.context.get());
      converter.to_array.reset();
    }
  }
  if (!converter.to_array || !jsc_value_is_function(converter.to_array.get())) {
    converters().erase(page);
    return;
  }
  converters().insert_or_assign(page, std::move(converter));
}

// The batch as the page gets it: each message as the value of its JSON. Frames become arrays
// through the document's converter when it has one, the rest through the JSON reader.
GPtr<JSCValue> batch_value(WebKitWebPage* page, JSCContext* context, GVariant* items) {
  const auto found = converters().find(page);
  const Converter* converter = found != converters().end() && found->second.context.get() == context
                                   ? &found->second
                                   : nullptr;
  GPtr<JSCValue> batch(
      jsc_value_new_from_json(context, road::batch_json(items, converter != nullptr).c_str()));
  if (!batch || !jsc_value_is_array(batch.get()) || converter == nullptr) return batch;
  guint k = 0;
  road::for_each_item(items, [&](const road::Item& item) {
    if (item.bytes) {
      GPtr<JSCValue> typed(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, item.size));
      if (item.size > 0)
        std::memcpy(jsc_value_typed_array_get_data(typed.get(), nullptr), item.data, item.size);
      GPtr<JSCValue> array(jsc_value_function_call(converter->to_array.get(), JSC_TYPE_VALUE,
                                                   typed.get(), G_TYPE_NONE));
      // The item is the reader's own [channel, index, null]: its element 2 is its own property.
      GPtr<JSCValue> element(jsc_value_object_get_property_at_index(batch.get(), k));
      jsc_value_object_set_property_at_index(element.get(), 2, array.get());
    }
    ++k;
  });
  return batch;
}

// Hands the batch to the bridge of `page`'s main frame; false when the document has none.
bool deliver(WebKitWebPage* page, const char* token, GVariant* items) {
  // Deprecated in 2.50 together with the rest of this API version's web-process DOM access, and
  // still provided; the API has no other way to the main frame.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (frame == nullptr) return false;
  GPtr<JSCContext> context(webkit_frame_get_js_context(frame));
  if (!context) return false;
  GPtr<JSCValue> window(jsc_context_get_global_object(context.get()));
  GPtr<JSCValue> bridge(jsc_value_object_get_property(window.get(), bridge_global().c_str()));
  if (!bridge || !jsc_value_is_object(bridge.get())) return false;
  GPtr<JSCValue> function(jsc_value_object_get_property(bridge.get(), "__deliver"));
  if (!function || !jsc_value_is_function(function.get())) return false;
  GPtr<JSCValue> batch = batch_value(page, context.get(), items);
  GPtr<JSCValue> for_token(jsc_value_new_string(context.get(), token));
  bool called = false;
  if (batch && jsc_value_is_array(batch.get())) {
    JSCValue* arguments[] = {for_token.get(), batch.get()};
    GPtr<JSCValue> result(jsc_value_function_callv(function.get(), 2, arguments));
    called = true;
  }
  // The bridge catches what a channel's handler throws; anything else stays in the page.
  if (jsc_context_get_exception(context.get()) != nullptr)
    jsc_context_clear_exception(context.get());
  return called;
}

// A kDeliver batch, from a user message or a packet of the page's socket.
bool deliver(WebKitWebPage* page, GVariant* parameters) {
  if (parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(road::kDeliverType)))
    return false;
  const char* token = nullptr;
  GVariant* items = nullptr;
  g_variant_get(parameters, "(&s@a(ttbay))", &token, &items);
  const bool delivered = deliver(page, token, items);
  g_variant_unref(items);
  return delivered;
}

// The socket the engine writes a page's batches to, read on the web process's main loop.
struct PageSocket {
  road::Fd fd;
  guint source = 0;
  PageSocket() = default;
  PageSocket(const PageSocket&) = delete;
  PageSocket& operator=(const PageSocket&) = delete;
  ~PageSocket() {
    if (source != 0) g_source_remove(source);
  }
};

// Each page's socket; main thread only.
std::unordered_map<WebKitWebPage*, std::unique_ptr<PageSocket>>& sockets() {
  static std::unordered_map<WebKitWebPage*, std::unique_ptr<PageSocket>> all;
  return all;
}

gboolean on_readable(int fd, GIOCondition, gpointer data) {
  auto* page = static_cast<WebKitWebPage*>(data);
  static std::vector<char> packet(road::kMaxPacket + 1);
  for (;;) {
    const ssize_t n = recv(fd, packet.data(), packet.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
    if (n <= 0) break;  // the engine closed it (a newer one replaced it) or it failed
    GBytes* bytes = g_bytes_new(packet.data(), static_cast<gsize>(n));
    GVariant* parameters = g_variant_ref_sink(
        g_variant_new_from_bytes(G_VARIANT_TYPE(road::kDeliverType), bytes, FALSE));
    g_bytes_unref(bytes);
    deliver(page, parameters);
    g_variant_unref(parameters);
  }
  // The source ends with this call: the record goes without removing it again.
  if (auto it = sockets().find(page); it != sockets().end() && it->second->fd.get() == fd) {
    it->second->source = 0;
    sockets().erase(it);
  }
  return G_SOURCE_REMOVE;
}

void on_page_gone(gpointer, GObject* object) {
  auto* page = reinterpret_cast<WebKitWebPage*>(object);
  sockets().erase(page);
  converters().erase(page);
}

bool open_socket(WebKitWebPage* page, WebKitUserMessage* message) {
  GUnixFDList* list = webkit_user_message_get_fd_list(message);
  if (list == nullptr || g_unix_fd_list_get_length(list) != 1) return false;
  road::Fd fd(g_unix_fd_list_get(list, 0, nullptr));  // a duplicate of our own
  if (!fd) return false;
  auto socket = std::make_unique<PageSocket>();
  socket->source = g_unix_fd_add(fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 &on_readable, page);
  socket->fd = std::move(fd);
  sockets().insert_or_assign(page, std::move(socket));
  return true;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const std::string name = webkit_user_message_get_name(message);
  bool done = false;
  if (name == road::kDeliver) {
    done = deliver(page, webkit_user_message_get_parameters(message));
  } else if (name == road::kOpen) {
    done = open_socket(page, message);
  } else {
    return FALSE;
  }
  webkit_user_message_send_reply(
      message, webkit_user_message_new(name.c_str(),
                                       g_variant_new(road::kDeliveredType, done ? TRUE : FALSE)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_user_message), nullptr);
  g_object_weak_ref(G_OBJECT(page), &on_page_gone, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  // GVariant is immutable; the signature only lacks the const the reading calls want.
  auto* data = const_cast<GVariant*>(user_data);
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE(road::kInitType))) return;
  guint32 version = 0;
  const char* global = nullptr;
  g_variant_get(data, "(u&s)", &version, &global);
  // Another build's engine: stay silent, and its messages go unanswered (it falls back).
  if (version != road::kVersion || global == nullptr || *global == '\0') return;
  bridge_global() = global;
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(&on_window_object_cleared), nullptr);
}
