// SPDX-License-Identifier: Apache-2.0
#include "stats/extended_report.h"

#include <algorithm>
#include <cmath>

namespace rtp_probe {
namespace {

// Condenses a StreamReport into the two extended report blocks. statisticsSummaryOf gives a block
// for any stream, voipMetricsOf only for one whose voice estimate has both a loss percentage and a
// playout delay. The helpers narrow wide counts and doubles to the blocks' field sizes by
// saturating, so that a large figure reads as the field's limit and does not wrap to a small one.
uint32_t clamp32(double value) {
  if (!(value > 0)) return 0;
  return static_cast<uint32_t>(std::min(4294967295.0, std::round(value)));
}

uint32_t clamp32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

double shareOf(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : static_cast<double>(part) / static_cast<double>(whole);
}

// R and MOS as the block carries them: R 0..100, MOS times 10 (10..50).
uint8_t rByte(double r) { return static_cast<uint8_t>(std::clamp(std::lround(r), 0L, 100L)); }
// A MOS of 4.41 becomes 44.
uint8_t mosByte(double mos) {
  return static_cast<uint8_t>(std::clamp(std::lround(mos * 10), 10L, 50L));
}

}  // namespace

XrStatisticsSummary statisticsSummaryOf(const StreamReport& stream) {
  const StreamCounts& counts = stream.counts;
  XrStatisticsSummary summary;
  summary.ssrc = stream.ssrc;
  summary.beginSequence = counts.firstSequence;
  // The end is one past the highest number received, and the cast lets it wrap: a highest of 65535
  // gives 0.
  summary.endSequence = static_cast<uint16_t>(counts.highestSequence + 1);
  summary.lostPackets = clamp32(counts.lost);
  summary.duplicatePackets = clamp32(counts.duplicated);
  const TransitSpreadFigures& transit = stream.quality.transit;
  // Without samples the jitter fields keep their initial values and haveJitter is not set here.
  if (transit.samples > 0) {
    summary.haveJitter = true;
    summary.minJitter = clamp32(transit.minUnits);
    summary.maxJitter = clamp32(transit.maxUnits);
    summary.meanJitter = clamp32(transit.meanUnits);
    summary.deviationJitter = clamp32(transit.deviationUnits);
  }
  return summary;
}

std::optional<XrVoipMetrics> voipMetricsOf(const StreamReport& stream) {
  const VoiceQuality& voice = stream.voice;
  // The discard rate needs the first figure, the delay and jitter buffer fields the second.
  if (!voice.pplPercent || !voice.playoutMs) return std::nullopt;
  const LossPatternFigures& loss = stream.quality.loss;
  const uint64_t expected = stream.counts.expected;
  XrVoipMetrics metrics;
  metrics.ssrc = stream.ssrc;
  const double lossShare = shareOf(stream.counts.lost, expected);
  metrics.lossRate = xrFraction(lossShare);
  // Ppl counts more than network loss, and the excess is the discard: at 5 % with 20 of 1000
  // packets lost, 0.05 - 0.02 = 0.03. The floor holds when Ppl is below the loss share.
  metrics.discardRate = xrFraction(std::max(0.0, *voice.pplPercent / 100 - lossShare));
  metrics.burstDensity = xrFraction(loss.burstDensity);
  metrics.gapDensity = xrFraction(loss.gapDensity);
  metrics.burstDurationMs = xrMilliseconds(loss.burstDurationMs);
  metrics.gapDurationMs = xrMilliseconds(loss.gapDurationMs);
  if (voice.roundTripMs) metrics.roundTripDelayMs = xrMilliseconds(*voice.roundTripMs);
  // From the packet's arrival to its playout, and the packet time before it.
  metrics.endSystemDelayMs = xrMilliseconds(*voice.playoutMs + loss.packetTimeMs);
  metrics.gmin = static_cast<uint8_t>(kBurstGapMinimum);
  // Without E-model figures the three ratings keep the values the block was constructed with.
  if (voice.figures) {
    metrics.rFactor = rByte(voice.figures->rCq);
    metrics.mosLq = mosByte(voice.figures->mosLq);
    metrics.mosCq = mosByte(voice.figures->mosCq);
  }
  const LatenessFigures& lateness = stream.quality.lateness;
  // Stays 0 when there are no delays. The same value fills both maximum fields below.
  uint32_t largest = 0;
  for (size_t i = 0; i < lateness.delays.count; ++i) {
    largest = std::max(largest, lateness.delays.ms[i]);
  }
  metrics.jitterBufferNominalMs = xrMilliseconds(*voice.playoutMs);
  metrics.jitterBufferMaximumMs = xrMilliseconds(largest);
  metrics.jitterBufferAbsoluteMaximumMs = xrMilliseconds(largest);
  return metrics;
}

}  // namespace rtp_probe
