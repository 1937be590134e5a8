// SPDX-License-Identifier: Apache-2.0
#include "support/meta_inbox.h"

#include <chrono>
#include <ctime>

namespace quorin {
namespace test {

int64_t realtimeNs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Seen seenIn(const android::sp<android::AMessage>& meta) {
  Seen seen;
  seen.entries = meta->countEntries();
  int64_t time;
  int32_t value;
  if (meta->findInt64("rx-time-ns", &time)) seen.timeNs = time;
  if (meta->findInt32("rx-tos", &value)) seen.tos = value;
  if (meta->findInt32("rx-original-size", &value)) seen.originalSize = value;
  std::string text;
  if (meta->findString("rx-source", &text)) seen.source = text;
  return seen;
}

int MetaInbox::callback(void* cookie, const android::sp<android::ABuffer>& buffer) {
  auto* self = static_cast<MetaInbox*>(cookie);
  const int64_t now = realtimeNs();
  android::sp<android::AMessage> meta = buffer->meta();
  Seen seen = seenIn(meta);
  seen.size = buffer->size();
  seen.slot = buffer->int32Data();
  seen.callbackNs = now;
  if (self->mMode == Mode::kAddOwnKey) meta->setInt32("caller-key", 1);
  std::lock_guard<std::mutex> lock(self->mMutex);
  if (self->mMode == Mode::kKeepOnlyMeta) self->mKept.push_back(meta);
  self->mSeen.push_back(seen);
  self->mArrived.notify_all();
  return 0;
}

bool MetaInbox::waitForCount(size_t count) {
  std::unique_lock<std::mutex> lock(mMutex);
  return mArrived.wait_for(lock, std::chrono::seconds(5), [&] { return mSeen.size() >= count; });
}

std::vector<Seen> MetaInbox::seen() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSeen;
}

std::vector<android::sp<android::AMessage>> MetaInbox::kept() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mKept;
}

}  // namespace test
}  // namespace quorin
