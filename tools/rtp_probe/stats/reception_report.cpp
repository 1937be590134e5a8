// SPDX-License-Identifier: Apache-2.0
#include "stats/reception_report.h"

#include <algorithm>
#include <cmath>

namespace rtp_probe {
namespace {

// Loss since the previous report in 1/256; 0 when nothing was lost in between.
uint8_t fractionLostBetween(const StreamCounts& now, const StreamCounts& previous) {
  if (now.expected < previous.expected || now.received < previous.received) return 0;
  const uint64_t expected = now.expected - previous.expected;
  const uint64_t received = now.received - previous.received;
  if (expected == 0 || received >= expected) return 0;
  const uint64_t lost = expected - received;
  return static_cast<uint8_t>(std::min<uint64_t>((lost << 8) / expected, 255));
}

}  // namespace

ReportBlock reportBlockOf(uint32_t ssrc, const StreamCounts& now, const StreamCounts& previous) {
  ReportBlock block;
  block.ssrc = ssrc;
  block.fractionLost = fractionLostBetween(now, previous);
  const uint64_t lost = std::min<uint64_t>(now.lost, kMaxCumulativeLost);
  block.cumulativeLost = static_cast<int32_t>(lost);
  block.extendedHighestSequence = now.extendedHighestSequence;
  block.jitter = static_cast<uint32_t>(std::min(std::floor(now.jitterUnits), 4294967295.0));
  return block;
}

std::optional<int64_t> roundTripNs(uint64_t arrivalNtp, const ReportBlock& block) {
  if (block.lastSenderReport == 0) return std::nullopt;
  const uint32_t roundTrip =
      ntpMiddle32(arrivalNtp) - block.lastSenderReport - block.delaySinceLastSenderReport;
  if (roundTrip > INT32_MAX) return std::nullopt;
  return nsFromShortNtp(roundTrip);
}

double jitterMsOf(const ReportBlock& block, uint32_t clockRate) {
  return clockRate == 0 ? 0 : static_cast<double>(block.jitter) * 1000.0 / clockRate;
}

}  // namespace rtp_probe
