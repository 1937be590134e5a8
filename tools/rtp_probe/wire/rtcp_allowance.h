// SPDX-License-Identifier: Apache-2.0
// How much RTCP a receiving session may send (RFC 3550 6.2): 5% of the
// session bandwidth it receives and, beyond that, one small compound every
// five seconds, so that a stranger who sends little draws less back than it
// sent, however many sources it makes up. A credit in bytes (UDP payload),
// earned by what arrives and by time, spent by each compound that leaves,
// and capped so that a long quiet spell cannot be hoarded into a burst.
// Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_WIRE_RTCP_ALLOWANCE_H
#define QUORIN_TOOLS_RTP_PROBE_WIRE_RTCP_ALLOWANCE_H

#include <cstddef>
#include <cstdint>

namespace rtp_probe {

constexpr double kRtcpBandwidthShare = 0.05;
// About a receiver report with one block, its CNAME and the "ENDS" packet.
constexpr double kMinimumCompoundBytes = 128;
constexpr int64_t kMinimumCompoundPeriodNs = 5000000000;
constexpr double kMaxRtcpCreditBytes = 65536;

class RtcpAllowance {
 public:
  // Starts with one minimum compound's credit at `startNs` (any clock, the
  // same for every call).
  explicit RtcpAllowance(int64_t startNs);

  // Bytes that arrived in the session, RTP and RTCP.
  void received(uint64_t bytes);
  // Whether a compound of `bytes` may leave at `nowNs`; if so, it is spent.
  bool spend(size_t bytes, int64_t nowNs);
  // What the session may send a second now: its share of what arrived over
  // `elapsedNs`, at least one minimum compound per period.
  static double bytesPerSecond(uint64_t receivedBytes, int64_t elapsedNs);

 private:
  void accrue(int64_t nowNs);

  double mCredit = kMinimumCompoundBytes;
  int64_t mLastNs;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_WIRE_RTCP_ALLOWANCE_H
