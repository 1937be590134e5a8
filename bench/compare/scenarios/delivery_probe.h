// SPDX-License-Identifier: Apache-2.0
// The probe that turns a receiver's deliveries into figures measured inside
// its receiving thread (that thread's CPU clock cannot be read from elsewhere).
#ifndef QUORIN_BENCH_COMPARE_SCENARIOS_DELIVERY_PROBE_H
#define QUORIN_BENCH_COMPARE_SCENARIOS_DELIVERY_PROBE_H

#include "compare/receivers/datagram_sink.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quorin {
namespace bench {
namespace compare {

// One measured stretch of deliveries, seen from the receiving thread.
struct Stretch {
  uint64_t datagrams = 0;
  int64_t cpuNs = 0;
  int64_t wallNs = 0;
  // Times the thread slept (voluntary context switches): each is a wait that
  // found nothing queued.
  int64_t sleeps = 0;

  double datagramsPerSecond() const;
  double cpuNsPerDatagram() const;
  double sleepsPerDatagram() const;
};

// Measures either a drain (from the first datagram to the target-th) or a
// window that the controlling thread opens and closes while datagrams flow.
// The receiving thread calls onDatagram; one other thread controls.
class DeliveryProbe final : public DatagramSink {
 public:
  // Measures from the first delivery to delivery number `target` (>= 2).
  void armDrain(uint64_t target);
  // Starts counting; nothing is measured until openWindow.
  void armWindow();
  // The stretch starts at the next delivery...
  void openWindow();
  // ...and ends at the first delivery after this call. Returns false when the
  // window saw no delivery within `timeoutNs`, so that nothing was measured.
  bool closeWindow(int64_t timeoutNs);
  // Waits until the stretch has ended. Returns false on timeout.
  bool waitEnded(int64_t timeoutNs);
  // Valid once waitEnded returned true.
  Stretch stretch() const { return mStretch; }
  uint64_t delivered() const { return mDelivered.load(std::memory_order_relaxed); }

  void onDatagram(uint32_t sequence, const uint8_t* data, size_t length) override {
    (void)data;
    (void)length;
    mSequenceSum += sequence;
    const uint64_t count = mDelivered.load(std::memory_order_relaxed) + 1;
    mDelivered.store(count, std::memory_order_relaxed);
    const int phase = mPhase.load(std::memory_order_acquire);
    if (phase == kQuiet) return;
    if (phase == kDraining && count < mDrainEnd) return;
    advance(phase, count);
  }

 private:
  enum Phase { kQuiet, kDrainFirst, kDraining, kOpenAsked, kOpen, kCloseAsked, kEnded };

  void advance(int phase, uint64_t count);
  void begin(uint64_t count, int next);
  void finish(uint64_t count);

  std::atomic<int> mPhase{kQuiet};
  std::atomic<uint64_t> mDelivered{0};
  uint64_t mSequenceSum = 0;
  uint64_t mDrainEnd = 0;
  uint64_t mStartCount = 0;
  int64_t mStartCpu = 0;
  int64_t mStartWall = 0;
  int64_t mStartSleeps = 0;
  Stretch mStretch;
  std::mutex mMutex;
  std::condition_variable mEnded;
};

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_SCENARIOS_DELIVERY_PROBE_H
