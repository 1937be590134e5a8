// SPDX-License-Identifier: Apache-2.0
#include "stats/receive_statistics.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace rtp_probe {

namespace {

// Room for the untracked sources: enough for every source of a capture that
// holds as many interleaved streams as may be tracked to be validated,
// within a bound of a few tens of megabytes whatever the flood.
constexpr size_t kMinUntracked = 4096;
constexpr size_t kMaxUntracked = size_t{1} << 17;

bool sameAddress(const FrameAddress& a, const FrameAddress& b) {
  return a.version == b.version && a.port == b.port &&
         std::equal(std::begin(a.address), std::end(a.address), std::begin(b.address));
}

// Never 0, which stands for no address.
uint32_t addressHash(const FrameAddress& address) {
  uint32_t h = 2166136261u ^ static_cast<uint32_t>(address.version);
  for (const uint8_t byte : address.address) h = (h ^ byte) * 16777619u;
  h = (h ^ (address.port & 0xFF)) * 16777619u;
  h = (h ^ (address.port >> 8)) * 16777619u;
  return h != 0 ? h : 1;
}

}  // namespace

ReceiveStatistics::ReceiveStatistics(const ReceiveSettings& settings)
    : mSettings(settings),
      mStreams(std::max<size_t>(settings.maxStreams, 1), settings.playoutDelays),
      mUntracked(settings.untrackedCapacity > 0
                     ? settings.untrackedCapacity
                     : std::clamp(std::min(settings.maxStreams, kMaxUntracked) * 4, kMinUntracked,
                                  kMaxUntracked)) {}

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
  ++mRtpPackets;
  if (TrackedStream* stream = mStreams.find(packet.header.ssrc)) {
    if (!fromElsewhere(stream, datagram.source, datagram.arrivalNs)) {
      addToStream(stream, held, datagram.source);
    }
    return;
  }
  UntrackedSource* source =
      mUntracked.offer(packet.header.ssrc, datagram.source, datagram.destination, held);
  if (source->valid) admit(source);
}

// A datagram with the stream's SSRC from another address than its own is a
// collision or a loop, not the stream, unless the stream has been silent
// from its own long enough to have moved.
bool ReceiveStatistics::fromElsewhere(TrackedStream* stream, const FrameAddress* address,
                                      int64_t arrivalNs) {
  if (address == nullptr || !stream->source || sameAddress(*stream->source, *address)) {
    return false;
  }
  int64_t silentNs = 0;
  if (!__builtin_sub_overflow(arrivalNs, stream->lastArrivalNs, &silentNs) &&
      silentNs > kEvictAfterSilenceNs) {
    stream->source = *address;
    stream->lastForeign = 0;
    if (stream->moved < UINT32_MAX) ++stream->moved;
    ++mMoved;
    return false;
  }
  ++stream->foreignPackets;
  ++mForeignPackets;
  const uint32_t foreign = addressHash(*address);
  if (stream->lastForeign != foreign) {
    stream->lastForeign = foreign;
    if (stream->collisions < UINT32_MAX) ++stream->collisions;
    ++mCollisions;
  }
  return true;
}

// A valid source becomes a stream when a place is to be had, with the clock
// rate of its first packet's payload type. A source whose packets are all
// held gives them one by one; one that waited longer gives its counts and
// its latest packet.
void ReceiveStatistics::admit(UntrackedSource* source) {
  const HeldPacket& first = source->held[0];
  const HeldPacket& latest =
      source->allHeld() ? source->held[source->heldCount() - 1] : source->latest;
  const int64_t arrivalNs = latest.arrival.arrivalNs;
  const FrameAddress* address = source->hasAddress ? &source->address : nullptr;
  const FrameAddress* destination = source->hasDestination ? &source->destination : nullptr;
  const StreamCodec codec = codecOf(source->ssrc, first.payloadType, address, destination);
  TrackedStream* stream = mStreams.admit(source->ssrc, first.payloadType, codec.clockRate,
                                         arrivalNs, source->recent.at(arrivalNs));
  if (stream == nullptr) return;
  stream->codec = codec;
  if (source->allHeld()) {
    for (size_t i = 0; i < source->heldCount(); ++i) addToStream(stream, source->held[i], address);
  } else {
    const EarlierPackets earlier = source->earlier();
    addToStream(stream, latest, address, &earlier);
  }
  mUntracked.release(source);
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

// The packets held for a source came from where it did.
void ReceiveStatistics::addToStream(TrackedStream* stream, const HeldPacket& packet,
                                    const FrameAddress* address, const EarlierPackets* earlier) {
  stream->payloadType = packet.payloadType;
  if (!stream->source && address != nullptr) stream->source = *address;
  mStreams.heard(stream, packet.arrival.arrivalNs);
  const ArrivalVerdict verdict = earlier != nullptr
                                     ? stream->statistics.addFirst(packet.arrival, *earlier)
                                     : stream->statistics.add(packet.arrival);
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
  summary.rtpPackets = mRtpPackets;
  summary.untrackedPackets = mUntracked.discarded() + mUntracked.waiting();
  summary.untrackedSources = summary.untrackedPackets > 0 ? mUntracked.sourcesEstimate() : 0;
  summary.evictedStreams = mStreams.evicted();
  summary.foreignPackets = mForeignPackets;
  summary.ssrcCollisions = mCollisions;
  summary.movedStreams = mMoved;
  summary.evicted = mStreams.evictedCounts();
  summary.evictedLate = mStreams.evictedLate();
  StreamCounts total = summary.evicted;
  summary.streams.reserve(mStreams.streams().size());
  for (const TrackedStream& stream : mStreams.streams()) {
    StreamReport report;
    report.ssrc = stream.ssrc;
    report.payloadType = stream.payloadType;
    report.counts = stream.statistics.counts();
    report.quality = stream.statistics.quality();
    report.lossPatterns = stream.statistics.lossPatterns();
    report.source = stream.source;
    report.foreignPackets = stream.foreignPackets;
    report.collisions = stream.collisions;
    report.moved = stream.moved;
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
