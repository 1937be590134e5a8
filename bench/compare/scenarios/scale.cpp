// SPDX-License-Identifier: Apache-2.0
#include "compare/scenarios/scale.h"

#include "compare/measure/clocks.h"
#include "compare/scenarios/paced_sender.h"
#include "testkit/address_family.h"
#include "testkit/udp_peer.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace quorin {
namespace bench {
namespace compare {
namespace {

constexpr int kReceiveBufferBytes = 256 << 10;
constexpr int64_t kDrainTimeoutNs = 2000000000;

// Counts, and at its first delivery takes the receiving thread's CPU clock
// and reading, so that the thread's own CPU from then on can be read from
// outside.
class CountingSink final : public DatagramSink {
 public:
  void onDatagram(uint32_t, const uint8_t*, size_t) override {
    const uint64_t count = mCount.load(std::memory_order_relaxed) + 1;
    if (count == 1) {
      mClock.takeCallingThread();
      mStartCpuNs = mClock.nowNs();
    }
    mCount.store(count, std::memory_order_release);
  }
  uint64_t count() const { return mCount.load(std::memory_order_acquire); }
  // The receiving thread's CPU since its first delivery; 0 before one. Read
  // while the thread still runs.
  int64_t cpuSinceFirstNs() const { return count() > 0 ? mClock.nowNs() - mStartCpuNs : 0; }

 private:
  std::atomic<uint64_t> mCount{0};
  testkit::ThreadCpuClock mClock;
  int64_t mStartCpuNs = 0;
};

struct Stream {
  std::unique_ptr<testkit::UdpPeer> socket;
  CountingSink sink;
  std::unique_ptr<Receiver> receiver;
};

uint64_t totalDelivered(const std::vector<std::unique_ptr<Stream>>& streams) {
  uint64_t total = 0;
  for (const auto& stream : streams) total += stream->sink.count();
  return total;
}

void waitForTotal(const std::vector<std::unique_ptr<Stream>>& streams, uint64_t total) {
  const int64_t deadline = monotonicNs() + kDrainTimeoutNs;
  while (totalDelivered(streams) < total && monotonicNs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

ScaleRun measureScale(ReceiverKind kind, int objects, size_t rounds, size_t size,
                      int64_t intervalNs) {
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<uint16_t> ports;
  for (int i = 0; i < objects; ++i) {
    auto stream = std::make_unique<Stream>();
    stream->socket = std::make_unique<testkit::UdpPeer>(testkit::Family::kV4);
    stream->socket->growReceiveBuffer(kReceiveBufferBytes);
    stream->receiver = makeReceiver(kind);
    stream->receiver->start(stream->socket->fd(), &stream->sink);
    ports.push_back(stream->socket->port());
    streams.push_back(std::move(stream));
  }
  ScaleRun run;
  run.sent = static_cast<uint64_t>(objects) * rounds;
  const int64_t cpuStart = processCpuNs();
  std::thread sender([&] { sendRoundRobin(ports, rounds, size, intervalNs); });
  sender.join();
  waitForTotal(streams, run.sent);
  run.processCpuMs = static_cast<double>(processCpuNs() - cpuStart) / 1e6;
  run.delivered = totalDelivered(streams);
  int64_t receiverCpu = 0;
  uint64_t afterFirst = 0;
  for (const auto& stream : streams) {
    receiverCpu += stream->sink.cpuSinceFirstNs();
    afterFirst += stream->sink.count() > 0 ? stream->sink.count() - 1 : 0;
    const long drops = stream->socket->drops();
    if (drops < 0) {
      ++run.dropsUnknown;
    } else {
      run.kernelDrops += drops;
    }
  }
  run.receiverCpuNsPerDatagram =
      afterFirst > 0 ? static_cast<double>(receiverCpu) / static_cast<double>(afterFirst) : 0;
  for (auto& stream : streams) stream->receiver->stop();
  return run;
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
