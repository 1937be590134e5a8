// SPDX-License-Identifier: Apache-2.0
#include "testkit/flood_thread.h"

namespace quorin {
namespace testkit {
namespace {

// Small enough that a stop is seen quickly, large enough that the flag test
// and the count cost nothing next to the sends.
constexpr size_t kBurst = 64;

// A stride prime to most spans, so that consecutive datagrams differ widely.
constexpr uint64_t kSizeStride = 97;

}  // namespace

FloodThread::FloodThread(Family family, uint16_t toPort, FloodSizes sizes)
    : mSender(family, toPort) {
  start(sizes);
}

FloodThread::FloodThread(const UdpPeer& from, uint16_t toPort, FloodSizes sizes)
    : mSender(from, toPort) {
  start(sizes);
}

FloodThread::~FloodThread() {
  if (mThread.joinable()) stop();
}

bool FloodThread::waitUntilSent(uint64_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (sent() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

uint64_t FloodThread::stop() {
  mStopping.store(true, std::memory_order_relaxed);
  if (mThread.joinable()) mThread.join();
  return sent();
}

void FloodThread::start(FloodSizes sizes) {
  mThread = std::thread([this, sizes] {
    const uint64_t span = sizes.largest >= sizes.smallest ? sizes.largest - sizes.smallest + 1 : 1;
    uint64_t index = 0;
    while (!mStopping.load(std::memory_order_relaxed)) {
      uint64_t accepted = 0;
      for (size_t i = 0; i < kBurst; ++i, ++index) {
        accepted += mSender.send(1, sizes.smallest + index * kSizeStride % span);
      }
      mSent.fetch_add(accepted, std::memory_order_relaxed);
    }
  });
}

}  // namespace testkit
}  // namespace quorin
