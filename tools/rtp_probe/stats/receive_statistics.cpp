// SPDX-License-Identifier: Apache-2.0
#include "stats/receive_statistics.h"

#include <algorithm>
#include <utility>

namespace rtp_probe {

namespace {

// Sequence numbers a packet held on probation may lie behind or ahead of the
// one that validated its source and still begin the same run, as the
// sequence check of RTP receivers would take them.
constexpr uint16_t kHeldBehind = 3000;
constexpr uint16_t kHeldAhead = 100;

bool sameRun(uint16_t sequence, uint16_t validating) {
  const uint16_t behind = static_cast<uint16_t>(validating - sequence);
  const uint16_t ahead = static_cast<uint16_t>(sequence - validating);
  return behind < kHeldBehind || ahead <= kHeldAhead;
}

}  // namespace

ReceiveStatistics::ReceiveStatistics(const ReceiveSettings& settings)
    : mSettings(settings),
      mStreams(std::max<size_t>(settings.maxStreams, 1), settings.playoutDelays) {}

DatagramKind ReceiveStatistics::addDatagram(const uint8_t* data, size_t size, int64_t arrivalNs) {
  Datagram datagram;
  datagram.data = data;
  datagram.size = size;
  datagram.arrivalNs = arrivalNs;
  return addDatagram(datagram);
}

DatagramKind ReceiveStatistics::addDatagram(const Datagram& datagram) {
  const bool truncated = datagram.originalSize > datagram.size;
  const size_t wireSize = truncated ? datagram.originalSize : datagram.size;
  countArrival(datagram.arrivalNs, wireSize, truncated);
  if (datagram.size == 0) {
    ++mEmpty;
    return DatagramKind::kEmpty;
  }
  if (isRtcp(datagram.data, datagram.size)) {
    ++mRtcp;
    return DatagramKind::kRtcp;
  }
  const std::optional<RtpPacketView> packet =
      parseRtpPacket(datagram.data, datagram.size, truncated);
  if (!packet) {
    ++mNotRtp;
    return DatagramKind::kNotRtp;
  }
  addRtp(*packet, datagram, wireSize);
  return DatagramKind::kRtp;
}

void ReceiveStatistics::countArrival(int64_t arrivalNs, size_t wireSize, bool truncated) {
  if (mDatagrams == 0) mFirstArrivalNs = arrivalNs;
  mLastArrivalNs = arrivalNs;
  ++mDatagrams;
  mBytes += wireSize;
  if (truncated) ++mTruncated;
}

void ReceiveStatistics::addRtp(const RtpPacketView& packet, const Datagram& datagram,
                               size_t wireSize) {
  HeldPacket held;
  held.arrival.sequence = packet.header.sequence;
  held.arrival.rtpTimestamp = packet.header.timestamp;
  held.arrival.arrivalNs = datagram.arrivalNs;
  held.arrival.bytes = static_cast<uint32_t>(std::min<size_t>(wireSize, UINT32_MAX));
  held.arrival.marker = packet.header.marker;
  held.payloadType = packet.header.payloadType;
  held.hasSendTime = packet.sendTimeNs.has_value();
  held.sendTimeNs = packet.sendTimeNs.value_or(0);
  if (TrackedStream* stream = mStreams.find(packet.header.ssrc)) {
    addToStream(stream, held, datagram.source);
    return;
  }
  ValidSource source;
  if (mProbation.offer(packet.header.ssrc, held, &source)) {
    admit(packet.header.ssrc, source, datagram.source, datagram.destination);
  }
}

// A new stream gets the clock rate of its first packet's payload type, and
// every packet its source sent while on probation, but for those too far off
// to be of the run that validated it.
void ReceiveStatistics::admit(uint32_t ssrc, const ValidSource& source, const FrameAddress* address,
                              const FrameAddress* destination) {
  const HeldPacket& first = source.packets[0];
  const StreamCodec codec = codecOf(ssrc, first.payloadType, address, destination);
  TrackedStream* stream =
      mStreams.admit(ssrc, first.payloadType, codec.clockRate, first.arrival.arrivalNs);
  if (stream == nullptr) {
    mUntrackedPackets += source.count;
    return;
  }
  stream->codec = codec;
  const uint16_t validating = source.packets[source.count - 1].arrival.sequence;
  for (size_t i = 0; i < source.count; ++i) {
    if (sameRun(source.packets[i].arrival.sequence, validating)) {
      addToStream(stream, source.packets[i], address);
    } else {
      ++mUntrackedPackets;
    }
  }
}

// The user's rate first, then what the codec source knows of the stream,
// then RFC 3551's rate of a static type, else the default.
StreamCodec ReceiveStatistics::codecOf(uint32_t ssrc, uint8_t payloadType,
                                       const FrameAddress* source,
                                       const FrameAddress* destination) const {
  StreamCodec codec;
  if (mSettings.codecs != nullptr) {
    if (std::optional<StreamCodec> known =
            mSettings.codecs->codecOf(ssrc, payloadType, source, destination)) {
      codec = std::move(*known);
    }
  }
  if (const std::optional<uint32_t> given = mSettings.clockRates.overrideOf(payloadType)) {
    codec.clockRate = *given;
    codec.clockSource = ClockSource::kOption;
  } else if (codec.clockRate == 0) {
    const uint32_t known = staticClockRate(payloadType);
    codec.clockRate = known != 0 ? known : kDefaultClockRate;
    codec.clockSource = known != 0 ? ClockSource::kStatic : ClockSource::kDefault;
  }
  if (codec.name.empty()) {
    if (const char* name = staticEncodingName(payloadType)) codec.name = name;
  }
  return codec;
}

// The packets held on probation came from where the one that validated
// their source came from.
void ReceiveStatistics::addToStream(TrackedStream* stream, const HeldPacket& packet,
                                    const FrameAddress* address) {
  stream->payloadType = packet.payloadType;
  if (!stream->source && address != nullptr) stream->source = *address;
  mStreams.heard(stream, packet.arrival.arrivalNs);
  const ArrivalVerdict verdict = stream->statistics.add(packet.arrival);
  if (packet.hasSendTime && verdict != ArrivalVerdict::kDuplicate) {
    addLatency(packet.sendTimeNs, packet.arrival.arrivalNs);
  }
}

void ReceiveStatistics::addLatency(int64_t sendTimeNs, int64_t arrivalNs) {
  const std::optional<int64_t> latencyNs = oneWayLatencyNs(sendTimeNs, arrivalNs);
  if (latencyNs) {
    mLatency.add(*latencyNs);
  } else {
    ++mInvalidTimestamps;
  }
}

std::optional<StreamCounts> ReceiveStatistics::countsOf(uint32_t ssrc) const {
  const TrackedStream* stream = mStreams.find(ssrc);
  if (stream == nullptr) return std::nullopt;
  return stream->statistics.counts();
}

std::optional<FrameAddress> ReceiveStatistics::sourceOf(uint32_t ssrc) const {
  const TrackedStream* stream = mStreams.find(ssrc);
  if (stream == nullptr) return std::nullopt;
  return stream->source;
}

std::optional<PacketQuality> ReceiveStatistics::latestPacketOf(uint32_t ssrc) const {
  const TrackedStream* stream = mStreams.find(ssrc);
  if (stream == nullptr) return std::nullopt;
  return stream->statistics.latestPacket();
}

void ReceiveStatistics::markInterval() { mStreams.markInterval(); }

ReceiveSummary ReceiveStatistics::summary(bool withLatency) const {
  ReceiveSummary summary;
  summary.datagrams = mDatagrams;
  summary.notRtp = mNotRtp;
  summary.rtcp = mRtcp;
  summary.empty = mEmpty;
  summary.truncated = mTruncated;
  summary.invalidTimestamps = mInvalidTimestamps;
  summary.untrackedPackets = mUntrackedPackets + mProbation.discarded() + mProbation.waiting();
  summary.evictedStreams = mStreams.evicted();
  summary.evicted = mStreams.evictedCounts();
  StreamCounts total = summary.evicted;
  for (const TrackedStream& stream : mStreams.streams()) {
    StreamReport report;
    report.ssrc = stream.ssrc;
    report.payloadType = stream.payloadType;
    report.counts = stream.statistics.counts();
    report.quality = stream.statistics.quality();
    report.lossPatterns = stream.statistics.lossPatterns();
    report.source = stream.source;
    report.codec = stream.codec;
    addStreamCounts(report.counts, &total);
    summary.jitterMeanMs = std::max(summary.jitterMeanMs, report.counts.jitterMeanMs);
    summary.jitterMaxMs = std::max(summary.jitterMaxMs, report.counts.jitterMaxMs);
    summary.streams.push_back(report);
  }
  summary.received = total.received;
  summary.expected = total.expected;
  summary.lost = total.lost;
  summary.duplicated = total.duplicated;
  summary.reordered = total.reordered;
  summary.outages = total.outages;
  summary.longestOutageMs = total.longestOutageMs;
  summary.jitterMs = total.jitterMs;
  // The end's estimate of an evicted stream is at most its maximum.
  summary.jitterMaxMs = std::max(summary.jitterMaxMs, total.jitterMs);
  if (withLatency) summary.latency = mLatency.summary();
  summary.voiceSettings = mSettings.voice;
  rateStreams(&summary);
  // In floating point: arrival times are the caller's and may be anything.
  const double seconds =
      (static_cast<double>(mLastArrivalNs) - static_cast<double>(mFirstArrivalNs)) / 1e9;
  if (mDatagrams > 1 && seconds > 0) {
    summary.packetsPerSecond = static_cast<double>(mDatagrams - 1) / seconds;
    summary.megabitsPerSecond = static_cast<double>(mBytes) * 8 / 1e6 *
                                static_cast<double>(mDatagrams - 1) /
                                static_cast<double>(mDatagrams) / seconds;
  }
  return summary;
}

}  // namespace rtp_probe

namespace rtp_probe {

void rateStreams(ReceiveSummary* summary) {
  for (StreamReport& stream : summary->streams) {
    VoiceQualityInputs inputs;
    inputs.payloadType = stream.payloadType;
    inputs.codec = stream.codec;
    inputs.expected = stream.counts.expected;
    inputs.received = stream.counts.received;
    inputs.lost = stream.counts.lost;
    inputs.lossRuns = stream.quality.loss.lossBursts;
    inputs.packetTimeMs = stream.quality.loss.packetTimeMs;
    inputs.lateness = stream.quality.lateness;
    inputs.roundTripMs = summary->roundTripMs;
    stream.voice = estimateVoiceQuality(inputs, summary->voiceSettings);
  }
}

}  // namespace rtp_probe
