// SPDX-License-Identifier: Apache-2.0
#include "session/capture_analysis.h"

#include "stats/loss_at_ends.h"
#include "wire/coalesced_rtp.h"
#include "wire/rtcp_packet.h"
#include "wire/rtp_packet.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace rtp_probe {

namespace {

ReceiveSettings withCodecs(ReceiveSettings settings, const StreamCodecSource* codecs) {
  settings.codecs = codecs;
  return settings;
}

}  // namespace

CaptureAnalysis::CaptureAnalysis(const ReceiveSettings& settings, std::vector<uint16_t> rtpPorts,
                                 std::map<uint32_t, uint32_t> inferredClocks)
    : mInferredClocks(std::move(inferredClocks)),
      mStatistics(withCodecs(settings, this)),
      mRtpPorts(std::move(rtpPorts)),
      mMaxStreams(settings.maxStreams) {}

ReceiveSummary CaptureAnalysis::summary() const {
  ReceiveSummary summary = mStatistics.summary(true);
  addLossAtEnds(mFinalCounts, &summary);
  return summary;
}

std::optional<StreamCodec> CaptureAnalysis::codecOf(uint32_t ssrc, uint8_t payloadType,
                                                    const FrameAddress* source,
                                                    const FrameAddress* destination) const {
  if (std::optional<StreamCodec> announced = mSdp.codecOf(ssrc, payloadType, source, destination)) {
    return announced;
  }
  const auto inferred = mInferredClocks.find(ssrc);
  if (inferred == mInferredClocks.end()) return std::nullopt;
  StreamCodec codec;
  codec.clockRate = inferred->second;
  codec.clockSource = ClockSource::kInferred;
  return codec;
}

bool CaptureAnalysis::isRtpPort(uint16_t port) const {
  return std::find(mRtpPorts.begin(), mRtpPorts.end(), port) != mRtpPorts.end();
}

// Either end's port counts, as a capture analyser's port rule does: the
// capture may have been taken at the sender or at the receiver.
CaptureAnalysis::Route CaptureAnalysis::routeOf(const CapturedDatagram& captured) const {
  if (mRtpPorts.empty()) return Route::kRtpPort;
  const uint16_t from = captured.source.port;
  const uint16_t to = captured.destination.port;
  if (isRtpPort(from) || isRtpPort(to)) return Route::kRtpPort;
  const auto below = [](uint16_t port) { return static_cast<uint16_t>(port - 1); };
  if ((from > 0 && isRtpPort(below(from))) || (to > 0 && isRtpPort(below(to)))) {
    return Route::kRtcpPort;
  }
  return Route::kNeither;
}

void CaptureAnalysis::take(const CapturedDatagram& captured) {
  // SIP on any port; RTP and RTCP never look like it. One cut by the snap
  // length is not read: its SDP may be cut too.
  if (captured.datagram.originalSize <= captured.datagram.size &&
      looksLikeSip(captured.datagram.data, captured.datagram.size)) {
    mSdp.take(captured.datagram.data, captured.datagram.size);
    return;
  }
  Datagram datagram = captured.datagram;
  datagram.source = &captured.source;
  datagram.destination = &captured.destination;
  switch (routeOf(captured)) {
    case Route::kRtpPort:
      takeOnRtpPort(datagram, captured.trafficClass);
      return;
    case Route::kRtcpPort:
      countRtcp(datagram);
      return;
    case Route::kNeither:
      ++mOtherUdp;
      return;
  }
}

// A datagram cut by the snap length is not cut up: its last packet would be
// lost whole, and its size unknown.
void CaptureAnalysis::takeOnRtpPort(const Datagram& datagram, uint8_t trafficClass) {
  const size_t segment = datagram.originalSize > datagram.size
                             ? 0
                             : coalescedRtpSegmentSize(datagram.data, datagram.size);
  if (segment == 0) {
    addOnRtpPort(datagram, trafficClass);
    return;
  }
  ++mCoalesced;
  for (size_t offset = 0; offset < datagram.size; offset += segment) {
    Datagram packet;
    packet.data = datagram.data + offset;
    packet.size = std::min(segment, datagram.size - offset);
    packet.arrivalNs = datagram.arrivalNs;
    packet.source = datagram.source;
    packet.destination = datagram.destination;
    addOnRtpPort(packet, trafficClass);
  }
}

// One datagram as a receiving socket on the RTP port gets it.
void CaptureAnalysis::addOnRtpPort(const Datagram& datagram, uint8_t trafficClass) {
  mTos.add(trafficClass);
  const DatagramKind kind = mStatistics.addDatagram(datagram);
  if (kind == DatagramKind::kRtcp) countRtcp(datagram);
  if (kind != DatagramKind::kRtp || mLog == nullptr) return;
  if (const std::optional<PacketLine> line = packetLineOf(datagram, trafficClass, mStatistics)) {
    mLog->write(*line);
  }
}

// What a receiver's session counts of what it hears; here both directions of
// the session are heard. A compound cut by the snap length is not read.
void CaptureAnalysis::countRtcp(const Datagram& datagram) {
  if (datagram.originalSize > datagram.size) return;
  const std::optional<RtcpCompound> compound = parseRtcpCompound(datagram.data, datagram.size);
  if (!compound) return;
  for (const RtcpReport& report : compound->reports) {
    if (report.senderInfo) {
      ++mRtcp.senderReports;
    } else {
      ++mRtcp.receiverReports;
    }
  }
  mRtcp.byes += compound->byes.size();
  noteSenderCounts(*compound, datagram.source);
}

// As a live receiver takes them: only from the host the stream's RTP came
// from, and a sender report after the BYE brings the source back.
void CaptureAnalysis::noteSenderCounts(const RtcpCompound& compound, const FrameAddress* from) {
  const auto fromStreamsHost = [&](uint32_t ssrc) {
    const std::optional<FrameAddress> rtpFrom = mStatistics.sourceOf(ssrc);
    if (!mStatistics.countsOf(ssrc)) return false;
    if (rtpFrom == std::nullopt || from == nullptr) return true;
    return rtpFrom->version == from->version &&
           std::equal(std::begin(from->address), std::end(from->address), rtpFrom->address);
  };
  for (const RtcpReport& report : compound.reports) {
    if (!report.senderInfo || !fromStreamsHost(report.ssrc)) continue;
    const bool leaving =
        std::find(compound.byes.begin(), compound.byes.end(), report.ssrc) != compound.byes.end();
    if (!leaving) {
      mFinalCounts.erase(report.ssrc);
      continue;
    }
    if (mFinalCounts.size() >= mMaxStreams && mFinalCounts.count(report.ssrc) == 0) {
      // Streams evicted since make room.
      for (auto it = mFinalCounts.begin(); it != mFinalCounts.end();) {
        it = mStatistics.countsOf(it->first) ? std::next(it) : mFinalCounts.erase(it);
      }
      if (mFinalCounts.size() >= mMaxStreams) continue;
    }
    mFinalCounts[report.ssrc] = report.senderInfo->packetCount;
  }
}

}  // namespace rtp_probe
