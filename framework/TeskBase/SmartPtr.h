#pragma once
// Intrusive, thread-safe reference-counted pointer over Tesk_1_1::BaseNode objects.
// On the last release the count is set to 0xF000DEAD and the object is deleted through its
// virtual destructor. Converts from a pointer to a derived class; every operation is null-safe.

#include <cstddef>
#include <type_traits>
#include <utility>

namespace Tesk_1_1 {

template <class T>
class SmartPtr {
 public:
  SmartPtr() = default;
  SmartPtr(std::nullptr_t) {}            // NOLINT
  SmartPtr(T* p) : p_(p) { acquire(); }  // NOLINT: takes a new reference
  SmartPtr(const SmartPtr& o) : p_(o.p_) { acquire(); }
  SmartPtr(SmartPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SmartPtr(const SmartPtr<U>& o) : p_(o.get()) {  // NOLINT
    acquire();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  SmartPtr(SmartPtr<U>&& o) noexcept : p_(o.detach()) {}  // NOLINT
  ~SmartPtr() { releaseRef(); }

  SmartPtr& operator=(const SmartPtr& o) {
    SmartPtr(o).swap(*this);
    return *this;
  }
  SmartPtr& operator=(SmartPtr&& o) noexcept {
    SmartPtr(std::move(o)).swap(*this);
    return *this;
  }
  SmartPtr& operator=(T* p) {
    SmartPtr(p).swap(*this);
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { SmartPtr().swap(*this); }
  void swap(SmartPtr& o) noexcept { std::swap(p_, o.p_); }
  // Gives up the reference without releasing it.
  T* detach() { return std::exchange(p_, nullptr); }

  friend bool operator==(const SmartPtr& a, const SmartPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const SmartPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  void acquire() {
    if (p_) p_->addRef();
  }
  void releaseRef() {
    if (p_) std::exchange(p_, nullptr)->releaseRef();
  }
  T* p_ = nullptr;
};

// Casts with a run-time class test would need the class records; these are the plain forms.
template <class T, class U>
SmartPtr<T> static_pointer_cast(const SmartPtr<U>& p) {
  return SmartPtr<T>(static_cast<T*>(p.get()));
}
template <class T, class U>
SmartPtr<T> dynamic_pointer_cast(const SmartPtr<U>& p) {
  return SmartPtr<T>(dynamic_cast<T*>(p.get()));
}

}  // namespace Tesk_1_1
