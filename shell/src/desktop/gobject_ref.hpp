#pragma once

#include <glib-object.h>

#include <utility>

namespace mirval {

// Owns one GObject reference; unrefs it when it goes.
template <class T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* adopted) : ptr_(adopted) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.ptr_, nullptr));
    return *this;
  }
  ~GRef() { reset(); }

  static GRef take_new_ref(T* borrowed) { return GRef(borrowed ? static_cast<T*>(g_object_ref(borrowed)) : nullptr); }

  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  void reset(T* adopted = nullptr) {
    if (ptr_) g_object_unref(ptr_);
    ptr_ = adopted;
  }

 private:
  T* ptr_ = nullptr;
};

// Hands a heap object to GLib as callback data, deleted by the destroy-notify.
template <class T>
void delete_boxed(gpointer data) {
  delete static_cast<T*>(data);
}

}  // namespace mirval
