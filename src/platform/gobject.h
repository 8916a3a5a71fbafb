#pragma once
// Ownership of GLib and GObject values in C++: every reference the shell keeps is one of these.

#include <glib-object.h>

#include <memory>
#include <utility>

namespace shell::platform {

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

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GBytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GStrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;

// A list of strings that the list owns, as GTK's file choosers return it.
struct GSListFullFree {
  void operator()(GSList* l) const { g_slist_free_full(l, g_free); }
};
using GStringListPtr = std::unique_ptr<GSList, GSListFullFree>;

}  // namespace shell::platform
