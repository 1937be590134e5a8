// SPDX-License-Identifier: Apache-2.0
// The two clocks of the probe: the wall clock, which send times and arrival
// times use so that a receiver on another host can compare them, and the
// monotonic clock, which paces the sender and times the run.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_CLOCK_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_CLOCK_H

#include <time.h>

#include <cstdint>

namespace rtp_probe {

inline int64_t nanosecondsOf(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline int64_t wallClockNs() { return nanosecondsOf(CLOCK_REALTIME); }
inline int64_t monotonicNs() { return nanosecondsOf(CLOCK_MONOTONIC); }

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_CLOCK_H
