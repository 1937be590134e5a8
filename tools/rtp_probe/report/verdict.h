// SPDX-License-Identifier: Apache-2.0
// The line a person reads first about a stream, of a whole run or of one
// interval: what it carries and from where, how much it lost and in how many
// runs, its jitter, what became of its frames, and how a jitter buffer would
// fare:
//   PCMU 8 kHz from 192.0.2.1:5004: 0.3% lost in 2 bursts (longest 12),
//   jitter 6.3 ms; a 50 ms jitter buffer would get 1.2% late
// (one line). The buffer named is the smallest of the playout delays that
// would get at most 1% late, else the largest.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_VERDICT_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_VERDICT_H

#include "stats/e_model.h"
#include "stats/playout_lateness.h"
#include "stats/receive_statistics.h"
#include "wire/captured_frame.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace rtp_probe {

struct VerdictFigures {
  uint8_t payloadType = 0;
  std::string codec;  // The encoding's name when known; else the payload type's.
  uint32_t clockRate = 0;
  std::optional<FrameAddress> source;  // Named only when known.
  uint64_t expected = 0;
  uint64_t lost = 0;
  uint64_t lossBursts = 0;
  uint64_t maxLossBurst = 0;
  double jitterMs = 0;
  bool framed = false;  // Frames are named only for a stream of them.
  uint64_t frames = 0;
  uint64_t incompleteFrames = 0;
  PlayoutDelays delays;
  std::array<uint64_t, kMaxPlayoutDelays> late{};
  uint64_t latenessPackets = 0;        // That `late` counts among.
  std::optional<EModelFigures> voice;  // An audio stream's estimate.
};

// The figures of a stream's whole run.
VerdictFigures verdictFiguresOf(const StreamReport& stream);

std::string verdictLine(const VerdictFigures& figures);

// "PCMU 8 kHz", "PT 96 90 kHz".
std::string streamKindText(uint8_t payloadType, uint32_t clockRate);
// "MOS-CQ 4.21 (R 84.7): 1.9% lost in 3 bursts, 120 ms mouth to ear";
// empty when the stream has no estimate.
std::string voiceQualityLine(const VoiceQuality& quality, uint64_t lost);
// "192.0.2.1:5004", "[2001:db8::1]:5004".
std::string addressText(const FrameAddress& address);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_VERDICT_H
