// SPDX-License-Identifier: Apache-2.0
#include "compare/scenarios/bursts.h"

#include "compare/measure/clocks.h"
#include "compare/measure/syscall_counter.h"
#include "compare/scenarios/paced_sender.h"
#include "testkit/address_family.h"
#include "testkit/thread_cpu_clock.h"
#include "testkit/thread_probe.h"
#include "testkit/udp_peer.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace quorin {
namespace bench {
namespace compare {
namespace {

constexpr int kReceiveBufferBytes = 8 << 20;
constexpr int64_t kDeliveryTimeoutNs = 2000000000;
// Long enough for the receiving thread to be back asleep after a burst.
constexpr int64_t kSettleNs = 5000000;

// Counts deliveries and makes the receiving thread known: its id for the
// system-call counters and its CPU clock, both taken in its first callback.
class BurstSink final : public DatagramSink {
 public:
  void onDatagram(uint32_t, const uint8_t*, size_t) override {
    if (!mKnown.load(std::memory_order_relaxed)) {
      mTid = testkit::currentTid();
      mClock.takeCallingThread();
      mKnown.store(true, std::memory_order_release);
    }
    mCount.store(mCount.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  bool waitForCount(uint64_t count) const {
    const int64_t deadline = monotonicNs() + kDeliveryTimeoutNs;
    while (mCount.load(std::memory_order_acquire) < count) {
      if (monotonicNs() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // Valid once a delivery was waited for.
  int tid() const { return mTid; }
  int64_t cpuNs() const { return mClock.nowNs(); }

 private:
  std::atomic<bool> mKnown{false};
  std::atomic<uint64_t> mCount{0};
  int mTid = 0;
  testkit::ThreadCpuClock mClock;
};

void fillFigures(const SyscallCounter& counter, const BurstPattern& pattern, BurstRun* run) {
  if (!counter.available()) {
    run->uncounted = counter.problem();
    return;
  }
  const SyscallCounts counts = counter.counts();
  const double datagrams = static_cast<double>(run->datagrams);
  run->syscallsPerDatagram = static_cast<double>(counts.total) / datagrams;
  run->receivesPerDatagram = static_cast<double>(counts.receives) / datagrams;
  run->waitsPerBurst = static_cast<double>(counts.waits) / static_cast<double>(pattern.bursts);
}

}  // namespace

BurstRun measureBursts(ReceiverKind kind, const BurstPattern& pattern) {
  testkit::UdpPeer socket(testkit::Family::kV4);
  socket.growReceiveBuffer(kReceiveBufferBytes);
  BurstSink sink;
  auto receiver = makeReceiver(kind);
  receiver->start(socket.fd(), &sink);
  BurstRun run;
  sendBursts(socket.port(), 1, pattern.perBurst, pattern.size, pattern.intervalNs, 0,
             pattern.segmented);
  if (sink.waitForCount(pattern.perBurst)) {
    // Each measured burst ends with the wait (or blocking receive) that
    // sleeps until the next one: the first such sleep began before the
    // counters started, the last one is counted.
    SyscallCounter counter(sink.tid());
    const int64_t cpuStart = sink.cpuNs();
    counter.start();
    sendBursts(socket.port(), pattern.bursts, pattern.perBurst, pattern.size, pattern.intervalNs,
               static_cast<uint16_t>(pattern.perBurst), pattern.segmented);
    const bool finished = sink.waitForCount((pattern.bursts + 1) * pattern.perBurst);
    std::this_thread::sleep_for(std::chrono::nanoseconds(kSettleNs));
    counter.stop();
    const int64_t cpu = sink.cpuNs() - cpuStart;
    if (finished) {
      run.datagrams = pattern.bursts * pattern.perBurst;
      run.cpuNsPerDatagram = static_cast<double>(cpu) / static_cast<double>(run.datagrams);
      fillFigures(counter, pattern, &run);
    }
  }
  receiver->stop();
  if (run.datagrams == 0) {
    fprintf(stderr, "warning: bursts with %s did not finish\n", receiverName(kind));
  }
  return run;
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
