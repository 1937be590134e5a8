// SPDX-License-Identifier: Apache-2.0
// What a media engineer asks of one stream beyond its counts: how its loss
// came, what it did to video frames, and how late its packets were for a
// jitter buffer, and how its sender's clock ran. The trackers of one SSRC, fed with each distinct
// packet the stream statistics took (no duplicate, no stray) by its extended
// sequence number. Memory is fixed. Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_STREAM_QUALITY_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_STREAM_QUALITY_H

#include "stats/clock_drift.h"
#include "stats/loss_patterns.h"
#include "stats/playout_lateness.h"
#include "stats/transit_spread.h"
#include "stats/video_frames.h"

#include <cstdint>
#include <optional>

namespace rtp_probe {

struct QualityFigures {
  LossPatternFigures loss;
  FrameFigures frames;
  LatenessFigures lateness;
  ClockDriftFigures clock;
  TransitSpreadFigures transit;
};

// What the trackers said of the packet added last.
struct PacketQuality {
  std::optional<uint64_t> frame;  // Its frame's index in the stream.
  std::optional<int64_t> lateNs;  // Its transit above the window's lowest.
};

class StreamQuality {
 public:
  // REQUIRES: clockRate > 0.
  StreamQuality(uint32_t clockRate, const PlayoutDelays& delays);

  PacketQuality add(const FramePacket& packet);
  // The sender began anew: new sequence numbers and timestamps.
  void restart();
  void markInterval() { mLoss.markInterval(); }

  // As the end of the stream would leave them, now.
  QualityFigures figures() const;
  // The loss patterns as they stand, so that loss at the stream's ends (known
  // later, from its sender) can join them: LossPatterns::addLostAtEnd.
  LossPatterns lossPatterns() const { return mLoss; }

 private:
  LossPatterns mLoss;
  VideoFrames mFrames;
  PlayoutLateness mLateness;
  ClockDrift mClock;
  TransitSpread mTransit;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_STREAM_QUALITY_H
