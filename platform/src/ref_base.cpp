// SPDX-License-Identifier: Apache-2.0
#include <utils/RefBase.h>

namespace android {

RefBase::RefBase() : mStrong(0) {}

RefBase::~RefBase() = default;

void RefBase::incStrong(const void* /*id*/) const {
  if (mStrong.fetch_add(1, std::memory_order_relaxed) == 0) {
    const_cast<RefBase*>(this)->onFirstRef();
  }
}

void RefBase::decStrong(const void* id) const {
  // Release so that this holder's writes happen before the destruction that
  // whichever thread drops the last reference will run.
  if (mStrong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    RefBase* self = const_cast<RefBase*>(this);
    self->onLastStrongRef(id);
    delete self;
  }
}

int32_t RefBase::getStrongCount() const { return mStrong.load(std::memory_order_acquire); }

void RefBase::onFirstRef() {}
void RefBase::onLastStrongRef(const void* /*id*/) {}
bool RefBase::onIncStrongAttempted(uint32_t /*flags*/, const void* /*id*/) { return true; }
void RefBase::onLastWeakRef(const void* /*id*/) {}

}  // namespace android
