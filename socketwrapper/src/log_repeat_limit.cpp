// SPDX-License-Identifier: Apache-2.0
#include "log_repeat_limit.h"

#include <ctime>

namespace quorin {
namespace sw {

bool RepeatLimit::admit(uint64_t* leftOut) {
  // The coarse clock reads no hardware; its few milliseconds of error are
  // nothing against a second.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return admitAt(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000, leftOut);
}

bool RepeatLimit::admitAt(int64_t nowMs, uint64_t* leftOut) {
  int64_t last = mLastWrittenMs.load(std::memory_order_relaxed);
  // Of two threads that find the second over, the one that moves the mark
  // writes; the other's line is a repeat like any other.
  if ((last != kNever && nowMs - last < kIntervalMs) ||
      !mLastWrittenMs.compare_exchange_strong(last, nowMs, std::memory_order_relaxed)) {
    mLeftOut.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  *leftOut = mLeftOut.exchange(0, std::memory_order_relaxed);
  return true;
}

}  // namespace sw
}  // namespace quorin
