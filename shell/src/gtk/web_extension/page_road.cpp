// The shell's web-process extension: WebKitWebProcess loads it from the folder the engine names
// (gtk_app.cpp) and it hands channel messages to the bridge of the main frame's current
// document without compiling a script for each: the batch arrives in one of the engine's user
// messages (../page_road.h), becomes a value through the JavaScript engine's JSON reader and is
// passed to `window[global].__deliver(token, batch)` by a direct call.
//
// It adds nothing a page can see or call and sends nothing of a page's to the UI process: it
// only answers the engine's own messages (with whether the bridge was there), and only in the
// main frame. A page cannot reach it: the engine's messages have no page-side sender, and the
// bridge's global is defined own, non-writable and non-configurable, and frozen, at document
// start before any page script runs, so the function found there is the bridge's. Its token
// check drops a batch meant for another document before anything a page could have replaced
// sees it.
//
// Built without sanitizers: it runs inside the system's web process, whatever the program is
// built with.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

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

// Hands the batch to the bridge of `page`'s main frame; false when the document has none.
bool deliver(WebKitWebPage* page, const char* token, const std::string& batch_json) {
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
  GPtr<JSCValue> batch(jsc_value_new_from_json(context.get(), batch_json.c_str()));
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

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), road::kDeliver) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  bool delivered = false;
  if (parameters != nullptr &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE(road::kDeliverType))) {
    const char* token = nullptr;
    GVariant* items = nullptr;
    g_variant_get(parameters, "(&s@a(ttbay))", &token, &items);
    delivered = deliver(page, token, road::batch_json(items));
    g_variant_unref(items);
  }
  webkit_user_message_send_reply(
      message, webkit_user_message_new(
                   road::kDeliver, g_variant_new(road::kDeliveredType, delivered ? TRUE : FALSE)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_user_message), nullptr);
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
}
