// SPDX-License-Identifier: Apache-2.0
#include "compare/scenarios/latency.h"

#include "compare/measure/clocks.h"
#include "compare/measure/spread.h"
#include "compare/scenarios/paced_sender.h"
#include "testkit/address_family.h"
#include "testkit/udp_peer.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace quorin {
namespace bench {
namespace compare {
namespace {

// The first datagrams pay for waking a cold thread and cache; they are not
// what a stream in progress sees.
constexpr size_t kSkipFirst = 50;
constexpr int64_t kDrainTimeoutNs = 1000000000;

class LatencySink final : public DatagramSink {
 public:
  explicit LatencySink(size_t capacity) { mLatencies.reserve(capacity); }

  void onDatagram(uint32_t, const uint8_t* data, size_t length) override {
    const int64_t now = monotonicNs();
    if (length < kMinStampedSize || mLatencies.size() == mLatencies.capacity()) return;
    int64_t stamp;
    memcpy(&stamp, data + kStampOffset, sizeof(stamp));
    mLatencies.push_back(static_cast<double>(now - stamp));
    mCount.store(mLatencies.size(), std::memory_order_release);
  }

  size_t count() const { return mCount.load(std::memory_order_acquire); }
  // Read only after the receiving thread has ended.
  const std::vector<double>& latencies() const { return mLatencies; }

 private:
  std::vector<double> mLatencies;
  std::atomic<size_t> mCount{0};
};

void waitForCount(const LatencySink& sink, size_t count) {
  const int64_t deadline = monotonicNs() + kDrainTimeoutNs;
  while (sink.count() < count && monotonicNs() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

LatencyRun measureLatency(ReceiverKind kind, size_t count, size_t size, int64_t intervalNs) {
  testkit::UdpPeer socket(testkit::Family::kV4);
  socket.growReceiveBuffer(8 << 20);
  LatencySink sink(count);
  auto receiver = makeReceiver(kind);
  receiver->start(socket.fd(), &sink);
  std::thread sender([&] { sendStamped(socket.port(), count, size, intervalNs); });
  sender.join();
  waitForCount(sink, count);
  receiver->stop();
  LatencyRun run;
  run.received = sink.latencies().size();
  if (run.received <= kSkipFirst) return run;
  std::vector<double> steady(sink.latencies().begin() + kSkipFirst, sink.latencies().end());
  run.p50Ns = percentileOf(steady, 0.50);
  run.p99Ns = percentileOf(steady, 0.99);
  return run;
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
