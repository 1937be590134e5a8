// SPDX-License-Identifier: Apache-2.0
// A receive callback that only counts, for streams too long to record every
// buffer. Install with wrapper->setRxCallBack(&counter, DeliveryCounter::callback).
#ifndef QUORIN_TESTS_SUPPORT_DELIVERY_COUNTER_H
#define QUORIN_TESTS_SUPPORT_DELIVERY_COUNTER_H

#include <SocketWrapper.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorin {
namespace test {

class DeliveryCounter {
 public:
  static int callback(void* cookie, const android::sp<android::ABuffer>& buffer) {
    auto* self = static_cast<DeliveryCounter*>(cookie);
    {
      std::lock_guard<std::mutex> lock(self->mMutex);
      ++self->mCount;
      self->mBytes += buffer->size();
    }
    self->mArrived.notify_all();
    return 0;
  }

  // False when fewer than `count` deliveries arrived within `timeout`.
  bool waitForCount(uint64_t count,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, timeout, [&] { return mCount >= count; });
  }
  uint64_t count() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCount;
  }
  uint64_t bytes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBytes;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mArrived;
  uint64_t mCount = 0;
  uint64_t mBytes = 0;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_DELIVERY_COUNTER_H
