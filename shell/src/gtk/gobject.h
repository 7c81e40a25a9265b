#pragma once
// Owners for GLib/GObject references.
#include <glib-object.h>

#include <memory>
#include <string>

namespace shell::gtk {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a reference of its own.
template <class T>
GPtr<T> retain(T* p) {
  if (p != nullptr) g_object_ref(p);
  return GPtr<T>(p);
}

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
// Holds a full reference: sink a floating one (g_variant_ref_sink) before handing it over.
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using CharPtr = std::unique_ptr<char, GFree>;

inline std::string error_text(const GError* e) {
  return e != nullptr ? e->message : "unknown error";
}

}  // namespace shell::gtk
