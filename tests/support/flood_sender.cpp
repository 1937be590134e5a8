#include "support/flood_sender.h"

#include "support/receiving_wrapper.h"

#include <chrono>
#include <vector>

namespace quorin {
namespace test {

FloodSender::FloodSender(UdpPeer& from, uint16_t toPort)
    : mThread([this, &from, toPort] { run(from, toPort); }) {}

FloodSender::~FloodSender() {
  mRunning.store(false);
  mThread.join();
}

bool FloodSender::waitUntilSent(uint64_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sent() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void FloodSender::run(UdpPeer& from, uint16_t toPort) {
  const std::vector<uint8_t> payload = patternDatagram(1500, 0);
  uint16_t sequence = 0;
  while (mRunning.load()) {
    const size_t size = 1 + (sequence * 97u) % payload.size();
    if (from.sendTo(toPort, payload.data(), size) >= 0) {
      mSent.fetch_add(1, std::memory_order_relaxed);
    }
    ++sequence;
  }
}

}  // namespace test
}  // namespace quorin
