// SPDX-License-Identifier: Apache-2.0
// android::sp<T>: a strong reference to a T that derives from RefBase.
// Not thread-safe as a variable (like a raw pointer); the count it drives is.
#ifndef QUORIN_PLATFORM_UTILS_STRONGPOINTER_H
#define QUORIN_PLATFORM_UTILS_STRONGPOINTER_H

#include <cstddef>
#include <utility>

namespace android {

template <typename T>
class sp {
 public:
  sp() noexcept : mPtr(nullptr) {}
  sp(std::nullptr_t) noexcept : mPtr(nullptr) {}  // NOLINT(google-explicit-constructor)
  sp(T* other) : mPtr(other) {                    // NOLINT(google-explicit-constructor)
    if (mPtr) mPtr->incStrong(this);
  }
  sp(const sp& other) : mPtr(other.mPtr) {
    if (mPtr) mPtr->incStrong(this);
  }
  sp(sp&& other) noexcept : mPtr(other.mPtr) { other.mPtr = nullptr; }
  template <typename U>
  sp(const sp<U>& other) : mPtr(other.get()) {  // NOLINT(google-explicit-constructor)
    if (mPtr) mPtr->incStrong(this);
  }

  ~sp() {
    if (mPtr) mPtr->decStrong(this);
  }

  sp& operator=(const sp& other) {
    if (this == &other) return *this;
    T* incoming = other.mPtr;
    if (incoming) incoming->incStrong(this);
    if (mPtr) mPtr->decStrong(this);
    mPtr = incoming;
    return *this;
  }
  sp& operator=(sp&& other) noexcept {
    if (this != &other) {
      if (mPtr) mPtr->decStrong(this);
      mPtr = other.mPtr;
      other.mPtr = nullptr;
    }
    return *this;
  }
  sp& operator=(T* other) {
    if (other) other->incStrong(this);
    if (mPtr) mPtr->decStrong(this);
    mPtr = other;
    return *this;
  }
  sp& operator=(std::nullptr_t) {
    clear();
    return *this;
  }

  void clear() {
    if (mPtr) {
      T* old = mPtr;
      mPtr = nullptr;
      old->decStrong(this);
    }
  }

  T* get() const { return mPtr; }
  T& operator*() const { return *mPtr; }
  T* operator->() const { return mPtr; }
  explicit operator bool() const { return mPtr != nullptr; }

 private:
  T* mPtr;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) {
  return a.get() == b.get();
}
template <typename T, typename U>
bool operator!=(const sp<T>& a, const sp<U>& b) {
  return a.get() != b.get();
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}
template <typename T>
bool operator!=(const sp<T>& a, std::nullptr_t) {
  return a.get() != nullptr;
}
template <typename T>
bool operator==(std::nullptr_t, const sp<T>& a) {
  return a.get() == nullptr;
}
template <typename T>
bool operator!=(std::nullptr_t, const sp<T>& a) {
  return a.get() != nullptr;
}

}  // namespace android

#endif  // QUORIN_PLATFORM_UTILS_STRONGPOINTER_H
