#pragma once
// The desktop's settings portal in miniature: owns org.freedesktop.portal.Desktop on its own
// connection to the session bus and serves the one setting the tray reads,
// org.freedesktop.appearance color-scheme (0 no preference, 1 prefer dark, 2 prefer light),
// announcing changes with SettingChanged as the real portal does. Runs on the default main
// context, like the rest of these tests.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "panel.h"

namespace tray_test {

class SettingsPortal {
 public:
  explicit SettingsPortal(guint32 scheme) : scheme_(scheme) {
    bus_ = own_connection("portal");
    if (bus_ == nullptr) return;
    static const char xml[] = R"xml(<node><interface name="org.freedesktop.portal.Settings">
      <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
      <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
      <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
      <property name="version" type="u" access="read"/>
    </interface></node>)xml";
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* args, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<SettingsPortal*>(data);
          const gchar* space = nullptr;
          const gchar* key = nullptr;
          g_variant_get(args, "(&s&s)", &space, &key);
          ++self->reads_;
          if (std::string_view(space) != "org.freedesktop.appearance" ||
              std::string_view(key) != "color-scheme") {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
            return;
          }
          GVariant* value = g_variant_new_uint32(self->scheme_);
          // Read answers the value wrapped once more than ReadOne (the portal's old form).
          if (std::string_view(method) == "Read") value = g_variant_new_variant(value);
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
           gpointer) -> GVariant* { return g_variant_new_uint32(2); },
        nullptr,
        {}};
    object_id_ =
        g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    // Queued behind a portal that is going away (the one of the test before, whose connection
    // the bus has not seen close yet) rather than refused; ready once it is the owner.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) {
      ADD_FAILURE() << "RequestName failed";
      return;
    }
    g_variant_unref(reply);
    EXPECT_TRUE(spin_until([&] { return owns_name(); })) << "another portal runs on this bus";
  }

  SettingsPortal(const SettingsPortal&) = delete;
  SettingsPortal& operator=(const SettingsPortal&) = delete;

  ~SettingsPortal() {
    if (bus_ == nullptr) return;
    g_dbus_connection_unregister_object(bus_, object_id_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  // The user picks another style: the portal says so to everyone listening.
  void set(guint32 scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.Settings", "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  int reads() const { return reads_; }

  bool owns_name() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    const bool mine = std::string_view(owner) == g_dbus_connection_get_unique_name(bus_);
    g_variant_unref(reply);
    return mine;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint object_id_ = 0;
  guint32 scheme_;
  int reads_ = 0;
};

}  // namespace tray_test
