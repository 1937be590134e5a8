// SPDX-License-Identifier: Apache-2.0
#include "compare/scenarios/receive_memory.h"

#include "compare/measure/clocks.h"
#include "compare/receivers/datagram_sink.h"
#include "compare/receivers/wrapper_receiver.h"
#include "compare/scenarios/segmented_sender.h"
#include "testkit/address_family.h"
#include "testkit/udp_peer.h"

#include <SocketWrapper.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace quorin {
namespace bench {
namespace compare {
namespace {

constexpr size_t kSize = 1200;
// Two full reads of the pool's eight buffers.
constexpr size_t kSingles = 16;
constexpr size_t kFrame = 30;
constexpr int64_t kDeliveryTimeoutNs = 5000000000;

class CountingSink final : public DatagramSink {
 public:
  void onDatagram(uint32_t, const uint8_t*, size_t) override {
    mCount.fetch_add(1, std::memory_order_relaxed);
  }
  size_t count() const { return mCount.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> mCount{0};
};

size_t heapInUse() {
  const struct mallinfo2 figures = mallinfo2();
  return figures.uordblks + figures.hblkhd;
}

bool allArrived(const std::vector<std::unique_ptr<CountingSink>>& sinks, size_t each) {
  const int64_t deadline = monotonicNs() + kDeliveryTimeoutNs;
  for (const auto& sink : sinks) {
    while (sink->count() < each) {
      if (monotonicNs() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return true;
}

}  // namespace

double measureReceiveMemory(size_t objects, bool coalesced) {
  std::vector<std::unique_ptr<testkit::UdpPeer>> sockets;
  std::vector<std::unique_ptr<CountingSink>> sinks;
  std::vector<std::unique_ptr<WrapperReceiver>> receivers;
  for (size_t i = 0; i < objects; ++i) {
    sockets.push_back(std::make_unique<testkit::UdpPeer>(testkit::Family::kV4));
    sockets.back()->growReceiveBuffer(1 << 20);
    sinks.push_back(std::make_unique<CountingSink>());
  }
  receivers.reserve(objects);
  const std::vector<uint8_t> frame(kFrame * kSize, 0x5A);
  const size_t before = heapInUse();
  for (size_t i = 0; i < objects; ++i) {
    receivers.push_back(std::make_unique<WrapperReceiver>(0, coalesced));
    receivers.back()->start(sockets[i]->fd(), sinks[i].get());
  }
  // Each thread sets its options as it starts; a frame sent before would
  // arrive cut. The singles come first, the frame once they are in.
  for (size_t i = 0; i < objects; ++i) {
    SegmentedSender sender(sockets[i]->port(), 0);
    for (size_t k = 0; k < kSingles; ++k) sender.sendDatagram(frame.data(), kSize);
  }
  bool arrived = allArrived(sinks, kSingles);
  if (coalesced && arrived) {
    for (size_t i = 0; i < objects; ++i) SegmentedSender(sockets[i]->port(), kSize).send(frame);
    arrived = allArrived(sinks, kSingles + kFrame);
  }
  const size_t after = heapInUse();
  for (auto& receiver : receivers) receiver->stop();
  if (!arrived || after < before) return 0;
  return static_cast<double>(after - before) / static_cast<double>(objects);
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
