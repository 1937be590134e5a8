// SPDX-License-Identifier: Apache-2.0
#include "wire/rtcp_allowance.h"

#include <algorithm>

namespace rtp_probe {

// Keeps a byte credit that received raises by a share of the traffic and accrue raises by elapsed
// time, both under one cap, and that spend draws down.
RtcpAllowance::RtcpAllowance(int64_t startNs) : mLastNs(startNs) {}

void RtcpAllowance::received(uint64_t bytes) {
  mCredit =
      std::min(mCredit + kRtcpBandwidthShare * static_cast<double>(bytes), kMaxRtcpCreditBytes);
}

bool RtcpAllowance::spend(size_t bytes, int64_t nowNs) {
  // Time is credited before the test, even if the compound is then refused; mLastNs moves along
  // with it, so no interval is earned twice.
  accrue(nowNs);
  if (mCredit < static_cast<double>(bytes)) return false;
  mCredit -= static_cast<double>(bytes);
  return true;
}

// A clock that steps back earns nothing and loses nothing.
void RtcpAllowance::accrue(int64_t nowNs) {
  if (nowNs <= mLastNs) return;
  const double periods = static_cast<double>(nowNs - mLastNs) / kMinimumCompoundPeriodNs;
  mCredit = std::min(mCredit + periods * kMinimumCompoundBytes, kMaxRtcpCreditBytes);
  mLastNs = nowNs;
}

double RtcpAllowance::bytesPerSecond(uint64_t receivedBytes, int64_t elapsedNs) {
  // 128 bytes per 5 s makes 25.6 bytes a second.
  const double floor = kMinimumCompoundBytes * 1e9 / kMinimumCompoundPeriodNs;
  if (elapsedNs <= 0) return floor;
  return std::max(floor, kRtcpBandwidthShare * static_cast<double>(receivedBytes) * 1e9 /
                             static_cast<double>(elapsedNs));
}

}  // namespace rtp_probe
