// SPDX-License-Identifier: Apache-2.0
// A receive callback that records each delivery's receive information (the
// buffer's meta() keys) as the callback saw it.
#ifndef QUORIN_TESTS_SUPPORT_META_INBOX_H
#define QUORIN_TESTS_SUPPORT_META_INBOX_H

#include <SocketWrapper.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorin {
namespace test {

// CLOCK_REALTIME in nanoseconds, the clock of "rx-time-ns".
int64_t realtimeNs();

// One delivery's meta() as the callback saw it.
struct Seen {
  size_t size = 0;
  size_t entries = 0;
  int32_t slot = 0;
  std::optional<int64_t> timeNs;
  std::optional<int32_t> tos;
  std::optional<int32_t> originalSize;
  std::optional<std::string> source;
  int64_t callbackNs = 0;
};

Seen seenIn(const android::sp<android::AMessage>& meta);

// Install with wrapper->setRxCallBack(&inbox, MetaInbox::callback).
class MetaInbox {
 public:
  enum class Mode {
    kLook,          // look and let go
    kAddOwnKey,     // add a key of the caller's own, let go
    kKeepOnlyMeta,  // keep the message, let the buffer go
  };
  explicit MetaInbox(Mode mode = Mode::kLook) : mMode(mode) {}

  static int callback(void* cookie, const android::sp<android::ABuffer>& buffer);

  // False when fewer than `count` deliveries arrived within 5 s.
  bool waitForCount(size_t count);
  std::vector<Seen> seen();
  std::vector<android::sp<android::AMessage>> kept();

 private:
  const Mode mMode;
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<Seen> mSeen;
  std::vector<android::sp<android::AMessage>> mKept;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_META_INBOX_H
