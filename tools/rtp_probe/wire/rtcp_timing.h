// SPDX-License-Identifier: Apache-2.0
// When a session's next RTCP compound is due: the mean interval scaled by a
// random factor in [0.5, 1.5] (RFC 3550 6.3.1), so that endpoints started
// together do not report in step; the first after half of that. The mean
// grows with the session's members as RFC 3550 6.3 has it.
#ifndef QUORIN_TOOLS_RTP_PROBE_WIRE_RTCP_TIMING_H
#define QUORIN_TOOLS_RTP_PROBE_WIRE_RTCP_TIMING_H

#include <cstdint>
#include <random>

namespace rtp_probe {

class RtcpTiming {
 public:
  explicit RtcpTiming(double intervalSeconds);

  int64_t firstDue(int64_t nowNs);
  int64_t nextDue(int64_t nowNs);
  // With a mean of `meanNs` in place of the configured one.
  int64_t nextDue(int64_t nowNs, int64_t meanNs);
  int64_t meanIntervalNs() const { return mIntervalNs; }

  // The deterministic interval of RFC 3550 6.3.1: time for every one of
  // `members` to send a compound of `averageCompoundBytes` within
  // `rtcpBytesPerSecond`, never less than `minimumNs` (the configured mean
  // stands in for the RFC's five seconds). At most an hour.
  static int64_t memberIntervalNs(size_t members, double averageCompoundBytes,
                                  double rtcpBytesPerSecond, int64_t minimumNs);

 private:
  int64_t randomised(int64_t meanNs);

  int64_t mIntervalNs;
  std::mt19937 mRandom;
  std::uniform_real_distribution<double> mFactor{0.5, 1.5};
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_WIRE_RTCP_TIMING_H
