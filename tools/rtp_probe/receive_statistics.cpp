#include "receive_statistics.h"

#include <algorithm>

namespace rtp_probe {

ReceiveStatistics::ReceiveStatistics(uint32_t clockRate) : mClockRate(clockRate) {}

void ReceiveStatistics::addDatagram(const uint8_t* data, size_t size, int64_t arrivalNs) {
  if (mDatagrams == 0) mFirstArrivalNs = arrivalNs;
  mLastArrivalNs = arrivalNs;
  ++mDatagrams;
  mBytes += size;
  const std::optional<RtpPacketView> packet = parseRtpPacket(data, size);
  if (!packet) {
    ++mNotRtp;
    return;
  }
  auto found = mIndexBySsrc.find(packet->header.ssrc);
  if (found == mIndexBySsrc.end()) {
    found = mIndexBySsrc.emplace(packet->header.ssrc, mStreams.size()).first;
    mSsrcs.push_back(packet->header.ssrc);
    mStreams.push_back(Stream{packet->header.payloadType, StreamStatistics(mClockRate)});
  }
  Stream& stream = mStreams[found->second];
  stream.payloadType = packet->header.payloadType;
  Arrival arrival;
  arrival.sequence = packet->header.sequence;
  arrival.rtpTimestamp = packet->header.timestamp;
  arrival.arrivalNs = arrivalNs;
  arrival.bytes = static_cast<uint32_t>(size);
  const ArrivalVerdict verdict = stream.statistics.add(arrival);
  if (packet->sendTimeNs && verdict != ArrivalVerdict::kDuplicate) {
    mLatenciesNs.push_back(arrivalNs - *packet->sendTimeNs);
  }
}

ReceiveSummary ReceiveStatistics::summary(bool withLatency) const {
  ReceiveSummary summary;
  summary.datagrams = mDatagrams;
  summary.notRtp = mNotRtp;
  for (size_t i = 0; i < mStreams.size(); ++i) {
    StreamReport report{mSsrcs[i], mStreams[i].payloadType, mStreams[i].statistics.counts()};
    summary.received += report.counts.received;
    summary.expected += report.counts.expected;
    summary.lost += report.counts.lost;
    summary.duplicated += report.counts.duplicated;
    summary.reordered += report.counts.reordered;
    summary.jitterMs = std::max(summary.jitterMs, report.counts.jitterMs);
    summary.streams.push_back(report);
  }
  if (withLatency) summary.latency = summarizeLatency(mLatenciesNs);
  const double seconds = static_cast<double>(mLastArrivalNs - mFirstArrivalNs) / 1e9;
  if (mDatagrams > 1 && seconds > 0) {
    summary.packetsPerSecond = static_cast<double>(mDatagrams - 1) / seconds;
    summary.megabitsPerSecond = static_cast<double>(mBytes) * 8 / 1e6 *
                                static_cast<double>(mDatagrams - 1) /
                                static_cast<double>(mDatagrams) / seconds;
  }
  return summary;
}

}  // namespace rtp_probe
