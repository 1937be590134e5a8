// SPDX-License-Identifier: Apache-2.0
#include "stats/loss_at_ends.h"

namespace rtp_probe {

uint64_t lossAtEnds(const StreamCounts& counts, uint32_t senderPackets) {
  // A span of 2^32 or more numbers leaves the count's wraps unknown.
  if (counts.expected >= (uint64_t{1} << 32)) return 0;
  return senderPackets > counts.expected ? senderPackets - counts.expected : 0;
}

StreamCounts withLossAtEnds(StreamCounts counts, uint64_t lost) {
  counts.expected += lost;
  counts.lost = counts.expected > counts.received ? counts.expected - counts.received : 0;
  return counts;
}

void addLossAtEnds(const std::map<uint32_t, uint32_t>& senderPackets, ReceiveSummary* summary) {
  for (StreamReport& stream : summary->streams) {
    const auto count = senderPackets.find(stream.ssrc);
    if (count == senderPackets.end()) continue;
    const uint64_t lost = lossAtEnds(stream.counts, count->second);
    const uint64_t lostBefore = stream.counts.lost;
    stream.counts = withLossAtEnds(stream.counts, lost);
    stream.lostAtEnds = lost;
    // One run after the last packet: which end they were lost at is unknown.
    if (lost > 0) {
      stream.lossPatterns.addLostAtEnd(lost);
      stream.quality.loss = stream.lossPatterns.figures();
    }
    summary->expected += lost;
    summary->lost += stream.counts.lost - lostBefore;
    summary->lostAtEnds += lost;
  }
  rateStreams(summary);
}

uint32_t lostPastHighest(uint16_t lastSentSequence, uint32_t farEndHighest) {
  const auto behind =
      static_cast<uint16_t>(lastSentSequence - static_cast<uint16_t>(farEndHighest));
  return behind < 0x8000 ? behind : 0;
}

}  // namespace rtp_probe
