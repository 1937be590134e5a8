// SPDX-License-Identifier: Apache-2.0
#include "compare/scenarios/delivery_probe.h"

#include "compare/measure/clocks.h"

#include <chrono>
#include <thread>

namespace quorin {
namespace bench {
namespace compare {

double Stretch::datagramsPerSecond() const {
  return wallNs > 0 ? static_cast<double>(datagrams) * 1e9 / static_cast<double>(wallNs) : 0;
}

double Stretch::cpuNsPerDatagram() const {
  return datagrams > 0 ? static_cast<double>(cpuNs) / static_cast<double>(datagrams) : 0;
}

double Stretch::sleepsPerDatagram() const {
  return datagrams > 0 ? static_cast<double>(sleeps) / static_cast<double>(datagrams) : 0;
}

void DeliveryProbe::armDrain(uint64_t target) {
  mDelivered.store(0, std::memory_order_relaxed);
  mDrainEnd = target;
  mStretch = Stretch();
  mPhase.store(kDrainFirst, std::memory_order_release);
}

void DeliveryProbe::armWindow() {
  mDelivered.store(0, std::memory_order_relaxed);
  mStretch = Stretch();
  mPhase.store(kQuiet, std::memory_order_release);
}

void DeliveryProbe::openWindow() { mPhase.store(kOpenAsked, std::memory_order_release); }

bool DeliveryProbe::closeWindow(int64_t timeoutNs) {
  // A window that has seen no delivery yet cannot close: the stretch would be
  // empty. Give the receiver time for one.
  const int64_t deadline = monotonicNs() + timeoutNs;
  do {
    int expected = kOpen;
    if (mPhase.compare_exchange_strong(expected, kCloseAsked, std::memory_order_acq_rel)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  } while (monotonicNs() < deadline);
  return false;
}

bool DeliveryProbe::waitEnded(int64_t timeoutNs) {
  std::unique_lock<std::mutex> lock(mMutex);
  return mEnded.wait_for(lock, std::chrono::nanoseconds(timeoutNs),
                         [this] { return mPhase.load(std::memory_order_acquire) == kEnded; });
}

void DeliveryProbe::advance(int phase, uint64_t count) {
  switch (phase) {
    case kDrainFirst:
      begin(count, kDraining);
      break;
    case kDraining:
    case kCloseAsked:
      finish(count);
      break;
    case kOpenAsked:
      begin(count, kOpen);
      break;
    default:
      break;
  }
}

void DeliveryProbe::begin(uint64_t count, int next) {
  mStartCount = count;
  mStartCpu = threadCpuNs();
  mStartWall = monotonicNs();
  mStartSleeps = threadSleeps();
  mPhase.store(next, std::memory_order_release);
}

void DeliveryProbe::finish(uint64_t count) {
  Stretch stretch;
  stretch.cpuNs = threadCpuNs() - mStartCpu;
  stretch.wallNs = monotonicNs() - mStartWall;
  stretch.sleeps = threadSleeps() - mStartSleeps;
  stretch.datagrams = count - mStartCount;
  std::lock_guard<std::mutex> lock(mMutex);
  mStretch = stretch;
  mPhase.store(kEnded, std::memory_order_release);
  mEnded.notify_all();
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
