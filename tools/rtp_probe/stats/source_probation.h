// SPDX-License-Identifier: Apache-2.0
// Sources on probation (RFC 3550 A.1, two packets in sequence): a new SSRC
// becomes a stream only once two of its packets have come whose numbers are
// within 16 of each other, so that a datagram that merely looks like RTP, or
// a flood of them under ever new SSRCs, takes no stream's place. Until then
// a source's last few packets wait in a fixed table, to be counted in full
// when it proves valid.
//
// The table is set-associative: an SSRC hashes to one small set, and a new
// source takes the place of the one in its set heard from least recently.
// Work per packet is a few comparisons and memory is fixed, whatever a
// stranger sends; a flood of more new sources than the table holds between
// two packets of a real one delays that one's validation, nothing worse.
// Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_SOURCE_PROBATION_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_SOURCE_PROBATION_H

#include "stats/stream_statistics.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtp_probe {

// A packet of a source on probation, with what its stream will need of it.
struct HeldPacket {
  Arrival arrival;
  uint8_t payloadType = 0;
  bool hasSendTime = false;
  int64_t sendTimeNs = 0;
};

constexpr size_t kHeldPerSource = 4;

// A source that proved valid: its packets in the order they came, the one
// that validated it last.
struct ValidSource {
  size_t count = 0;
  std::array<HeldPacket, kHeldPerSource + 1> packets;
};

class SourceProbation {
 public:
  SourceProbation();

  // A packet of `ssrc`, which is no stream yet. True when it validates the
  // source: `valid` then holds its packets and the source leaves the table.
  bool offer(uint32_t ssrc, const HeldPacket& packet, ValidSource* valid);

  // Packets that left the table without their source proving valid.
  uint64_t discarded() const { return mDiscarded; }
  // Packets waiting now.
  uint64_t waiting() const { return mWaiting; }

 private:
  struct Candidate {
    uint32_t ssrc = 0;
    uint8_t count = 0;  // 0: a free place.
    uint64_t lastHeard = 0;
    std::array<HeldPacket, kHeldPerSource> packets;
  };

  static bool followsOneHeld(const Candidate& candidate, uint16_t sequence);
  Candidate* placeOf(uint32_t ssrc);
  void hold(Candidate* candidate, const HeldPacket& packet);
  void release(Candidate* candidate, const HeldPacket& packet, ValidSource* valid);

  std::vector<Candidate> mCandidates;
  uint64_t mHeard = 0;  // Packets offered: the clock of "least recently".
  uint64_t mDiscarded = 0;
  uint64_t mWaiting = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_SOURCE_PROBATION_H
