#include "compare_scale_scenario.h"

#include "compare_measure.h"
#include "compare_paced_sender.h"
#include "udp_flood.h"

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

class CountingSink final : public DatagramSink {
 public:
  void onDatagram(uint32_t, const uint8_t*, size_t) override {
    mCount.store(mCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  uint64_t count() const { return mCount.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> mCount{0};
};

struct Stream {
  std::unique_ptr<LoopbackReceiver> socket;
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
    stream->socket = std::make_unique<LoopbackReceiver>(AF_INET, kReceiveBufferBytes);
    stream->receiver = makeReceiver(kind);
    stream->receiver->start(stream->socket->fd(), &stream->sink);
    ports.push_back(stream->socket->port());
    streams.push_back(std::move(stream));
  }
  ScaleRun run;
  run.sent = static_cast<uint64_t>(objects) * rounds;
  const int64_t cpuStart = processCpuNs();
  int64_t senderCpu = 0;
  std::thread sender([&] { senderCpu = sendRoundRobin(ports, rounds, size, intervalNs); });
  sender.join();
  waitForTotal(streams, run.sent);
  const int64_t cpu = processCpuNs() - cpuStart;
  run.delivered = totalDelivered(streams);
  for (const auto& stream : streams) {
    const long drops = stream->socket->drops();
    if (drops < 0) {
      ++run.dropsUnknown;
    } else {
      run.kernelDrops += drops;
    }
  }
  for (auto& stream : streams) stream->receiver->stop();
  run.processCpuMs = static_cast<double>(cpu) / 1e6;
  run.receiverCpuNsPerDatagram =
      run.delivered > 0 ? static_cast<double>(cpu - senderCpu) / static_cast<double>(run.delivered)
                        : 0;
  return run;
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
