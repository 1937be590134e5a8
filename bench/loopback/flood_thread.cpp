#include "loopback/flood_thread.h"

#include "loopback/udp_flood.h"

namespace quorin {
namespace bench {

namespace {

// Small enough that a stop is seen quickly, large enough that the flag test
// costs nothing next to the sends.
constexpr size_t kBurst = 64;

}  // namespace

FloodThread::FloodThread(int family, uint16_t port, size_t size) {
  mThread = std::thread([this, family, port, size] {
    UdpFlood flood(family, port);
    while (!mStopping.load(std::memory_order_relaxed)) {
      mSent.fetch_add(flood.send(kBurst, size), std::memory_order_relaxed);
    }
  });
}

FloodThread::~FloodThread() {
  if (mThread.joinable()) stop();
}

uint64_t FloodThread::stop() {
  mStopping.store(true, std::memory_order_relaxed);
  mThread.join();
  return mSent.load(std::memory_order_relaxed);
}

}  // namespace bench
}  // namespace quorin
