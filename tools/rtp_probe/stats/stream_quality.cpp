// SPDX-License-Identifier: Apache-2.0
#include "stats/stream_quality.h"

namespace rtp_probe {

StreamQuality::StreamQuality(uint32_t clockRate, const PlayoutDelays& delays)
    : mLoss(clockRate), mLateness(clockRate, delays), mClock(clockRate), mTransit(clockRate) {}

PacketQuality StreamQuality::add(const FramePacket& packet) {
  mLoss.add(packet.extendedSequence, packet.rtpTimestamp);
  PacketQuality quality;
  quality.frame = mFrames.add(packet);
  quality.lateNs = mLateness.add(packet.rtpTimestamp, packet.arrivalNs);
  mClock.add(packet.rtpTimestamp, packet.arrivalNs);
  mTransit.add(packet.rtpTimestamp, packet.arrivalNs);
  return quality;
}

void StreamQuality::restart() {
  mLoss.flush();
  mFrames.flush();
  mLateness.restart();
  mClock.restart();
  mTransit.restart();
}

QualityFigures StreamQuality::figures() const {
  QualityFigures figures;
  figures.loss = mLoss.figuresIfEndedNow();
  figures.frames = mFrames.figures();
  figures.lateness = mLateness.figures();
  figures.clock = mClock.figures();
  figures.transit = mTransit.figures();
  return figures;
}

}  // namespace rtp_probe
