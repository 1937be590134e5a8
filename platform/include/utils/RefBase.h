// SPDX-License-Identifier: Apache-2.0
// Intrusive reference counting: objects derive from RefBase and are held by
// android::sp. The last strong reference destroys the object through its
// virtual destructor. Weak references are not offered.
#ifndef QUORIN_PLATFORM_UTILS_REFBASE_H
#define QUORIN_PLATFORM_UTILS_REFBASE_H

#include <quorin/platform_export.h>
#include <utils/StrongPointer.h>

#include <atomic>
#include <cstdint>

namespace android {

class QUORIN_PLATFORM_API RefBase {
 public:
  // `id` names the holder of the reference; it is accepted for the platform's
  // interface and otherwise unused.
  void incStrong(const void* id) const;
  void decStrong(const void* id) const;

  // Number of strong references right now. Acquire ordering: a holder that
  // sees 1 also sees every write made by holders that have already let go.
  int32_t getStrongCount() const;

 protected:
  RefBase();
  virtual ~RefBase();

  // Hooks for subclasses, in this slot order after the destructor.
  virtual void onFirstRef();
  virtual void onLastStrongRef(const void* id);
  virtual bool onIncStrongAttempted(uint32_t flags, const void* id);
  virtual void onLastWeakRef(const void* id);

 private:
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

  mutable std::atomic<int32_t> mStrong;
};

}  // namespace android

#endif  // QUORIN_PLATFORM_UTILS_REFBASE_H
