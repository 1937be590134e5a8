// SPDX-License-Identifier: Apache-2.0
// A receive callback that records what the receive thread hands over, so a
// test can wait for deliveries and look at each buffer as it arrived.
#ifndef QUORIN_TESTS_SUPPORT_RX_INBOX_H
#define QUORIN_TESTS_SUPPORT_RX_INBOX_H

#include <SocketWrapper.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace quorin {
namespace test {

// One call of the callback, as the buffer looked during the call.
struct Delivery {
  android::sp<android::ABuffer> kept;  // Set only when the inbox keeps buffers.
  const android::ABuffer* identity = nullptr;
  std::vector<uint8_t> bytes;  // The valid range.
  size_t offset = 0;
  size_t size = 0;
  size_t capacity = 0;
  int32_t slot = 0;
  int32_t strongCount = 0;
  void* cookie = nullptr;
};

// Install with wrapper->setRxCallBack(&inbox, RxInbox::callback).
class RxInbox {
 public:
  enum class Keep { kNothing, kBuffers };
  explicit RxInbox(Keep keep = Keep::kNothing) : mKeep(keep) {}
  RxInbox(const RxInbox&) = delete;
  RxInbox& operator=(const RxInbox&) = delete;

  static int callback(void* cookie, const android::sp<android::ABuffer>& buffer);

  // Runs inside every callback after the delivery is recorded (for instance to
  // hold the receive thread). Set it before reception starts.
  void setHook(std::function<void()> hook) { mHook = std::move(hook); }

  // False when fewer than `count` deliveries arrived within `timeout`.
  bool waitForCount(size_t count,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  size_t count() const;
  std::vector<Delivery> deliveries() const;

 private:
  Keep mKeep;
  std::function<void()> mHook;
  mutable std::mutex mMutex;
  mutable std::condition_variable mArrived;
  std::vector<Delivery> mDeliveries;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_RX_INBOX_H
