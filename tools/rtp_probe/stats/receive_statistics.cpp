#include "stats/receive_statistics.h"

#include <algorithm>

namespace rtp_probe {

ReceiveStatistics::ReceiveStatistics(const ReceiveSettings& settings) : mSettings(settings) {
  mSettings.maxStreams = std::max<size_t>(mSettings.maxStreams, 1);
  mStreams.reserve(std::min(mSettings.maxStreams, kDefaultMaxStreams));
}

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
  Stream* stream = streamFor(packet.header);
  if (stream == nullptr) {
    ++mUntrackedPackets;
    return;
  }
  stream->payloadType = packet.header.payloadType;
  if (!stream->source && datagram.source != nullptr) stream->source = *datagram.source;
  Arrival arrival;
  arrival.sequence = packet.header.sequence;
  arrival.rtpTimestamp = packet.header.timestamp;
  arrival.arrivalNs = datagram.arrivalNs;
  arrival.bytes = static_cast<uint32_t>(std::min<size_t>(wireSize, UINT32_MAX));
  arrival.marker = packet.header.marker;
  const ArrivalVerdict verdict = stream->statistics.add(arrival);
  if (packet.sendTimeNs && verdict != ArrivalVerdict::kDuplicate) {
    addLatency(*packet.sendTimeNs, datagram.arrivalNs);
  }
}

// A new source gets the clock rate of its first packet's payload type.
// Most datagrams belong to the stream of the one before.
ReceiveStatistics::Stream* ReceiveStatistics::streamFor(const RtpHeader& header) {
  if (mLastStream < mStreams.size() && mStreams[mLastStream].ssrc == header.ssrc) {
    return &mStreams[mLastStream];
  }
  const auto found = mIndexBySsrc.find(header.ssrc);
  if (found != mIndexBySsrc.end()) {
    mLastStream = found->second;
    return &mStreams[found->second];
  }
  if (mStreams.size() >= mSettings.maxStreams) return nullptr;
  mLastStream = mStreams.size();
  mIndexBySsrc.emplace(header.ssrc, mStreams.size());
  const uint32_t clockRate = mSettings.clockRates.rateOf(header.payloadType);
  mStreams.push_back(Stream{header.ssrc, header.payloadType,
                            StreamStatistics(clockRate, mSettings.playoutDelays), std::nullopt});
  return &mStreams.back();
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
  const auto found = mIndexBySsrc.find(ssrc);
  if (found == mIndexBySsrc.end()) return std::nullopt;
  return mStreams[found->second].statistics.counts();
}

std::optional<PacketQuality> ReceiveStatistics::latestPacketOf(uint32_t ssrc) const {
  const auto found = mIndexBySsrc.find(ssrc);
  if (found == mIndexBySsrc.end()) return std::nullopt;
  return mStreams[found->second].statistics.latestPacket();
}

void ReceiveStatistics::markInterval() {
  for (Stream& stream : mStreams) stream.statistics.markInterval();
}

ReceiveSummary ReceiveStatistics::summary(bool withLatency) const {
  ReceiveSummary summary;
  summary.datagrams = mDatagrams;
  summary.notRtp = mNotRtp;
  summary.rtcp = mRtcp;
  summary.empty = mEmpty;
  summary.truncated = mTruncated;
  summary.invalidTimestamps = mInvalidTimestamps;
  summary.untrackedPackets = mUntrackedPackets;
  for (const Stream& stream : mStreams) {
    StreamReport report;
    report.ssrc = stream.ssrc;
    report.payloadType = stream.payloadType;
    report.counts = stream.statistics.counts();
    report.quality = stream.statistics.quality();
    report.lossPatterns = stream.statistics.lossPatterns();
    report.source = stream.source;
    summary.received += report.counts.received;
    summary.expected += report.counts.expected;
    summary.lost += report.counts.lost;
    summary.duplicated += report.counts.duplicated;
    summary.reordered += report.counts.reordered;
    summary.jitterMs = std::max(summary.jitterMs, report.counts.jitterMs);
    summary.streams.push_back(report);
  }
  if (withLatency) summary.latency = mLatency.summary();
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
