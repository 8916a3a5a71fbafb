#pragma once
// Ownership of GLib and GObject values in C++: every reference the shell keeps is one of these.
// GLib only, no toolkit: the modules that talk to GLib services (the Secret Service, GIO) use it
// as the platform layer does.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace shell {

// An owned reference to a GObject. `adopt` takes over a reference the caller already owns
// (a "transfer full" return); `ref` adds one.
template <typename T>
class GRef {
 public:
  GRef() = default;
  static GRef adopt(T* p) { return GRef(p); }
  static GRef ref(T* p) { return GRef(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }

  GRef(const GRef& other) : m_ptr(other.m_ptr ? static_cast<T*>(g_object_ref(other.m_ptr)) : nullptr) {}
  GRef(GRef&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
  GRef& operator=(GRef other) noexcept {
    std::swap(m_ptr, other.m_ptr);
    return *this;
  }
  ~GRef() { reset(); }

  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  T* release() { return std::exchange(m_ptr, nullptr); }
  void reset() {
    if (m_ptr) g_object_unref(std::exchange(m_ptr, nullptr));
  }

 private:
  explicit GRef(T* p) : m_ptr(p) {}
  T* m_ptr = nullptr;
};

// Frees a value with `Free`, the free or unref function of its type.
template <auto Free>
struct GFreeWith {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

// The sole owner of a value that is not a GObject (a string, an error, a variant, a boxed type).
template <typename T, auto Free>
using GOwned = std::unique_ptr<T, GFreeWith<Free>>;

using GCharPtr = GOwned<char, g_free>;
using GErrorPtr = GOwned<GError, g_error_free>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;
using GVariantPtr = GOwned<GVariant, g_variant_unref>;
using GStrvPtr = GOwned<gchar*, g_strfreev>;
using GHashTablePtr = GOwned<GHashTable, g_hash_table_unref>;

namespace gobject_detail {
inline void free_string_list(GSList* l) { g_slist_free_full(l, g_free); }
inline void free_object_list(GList* l) { g_list_free_full(l, g_object_unref); }
}  // namespace gobject_detail

// A list of strings that the list owns, as GTK's file choosers return it.
using GStringListPtr = GOwned<GSList, gobject_detail::free_string_list>;
// A list of object references that the list owns, as searches return them.
using GObjectListPtr = GOwned<GList, gobject_detail::free_object_list>;

}  // namespace shell
