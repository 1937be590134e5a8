// SPDX-License-Identifier: Apache-2.0
#include "support/rx_inbox.h"

namespace quorin {
namespace test {

int RxInbox::callback(void* cookie, const android::sp<android::ABuffer>& buffer) {
  auto* self = static_cast<RxInbox*>(cookie);
  Delivery delivery;
  delivery.strongCount = buffer->getStrongCount();
  delivery.identity = buffer.get();
  delivery.bytes.assign(buffer->data(), buffer->data() + buffer->size());
  delivery.offset = buffer->offset();
  delivery.size = buffer->size();
  delivery.capacity = buffer->capacity();
  delivery.slot = buffer->int32Data();
  delivery.cookie = cookie;
  if (self->mKeep == Keep::kBuffers) delivery.kept = buffer;
  {
    std::lock_guard<std::mutex> lock(self->mMutex);
    self->mDeliveries.push_back(std::move(delivery));
  }
  self->mArrived.notify_all();
  if (self->mHook) self->mHook();
  // Any result: the receive thread ignores it.
  return -1;
}

bool RxInbox::waitForCount(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mMutex);
  return mArrived.wait_for(lock, timeout, [&] { return mDeliveries.size() >= count; });
}

size_t RxInbox::count() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDeliveries.size();
}

std::vector<Delivery> RxInbox::deliveries() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mDeliveries;
}

}  // namespace test
}  // namespace quorin
