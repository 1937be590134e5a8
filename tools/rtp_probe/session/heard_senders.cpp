// SPDX-License-Identifier: Apache-2.0
#include "session/heard_senders.h"

#include "stats/loss_at_ends.h"
#include "stats/reception_report.h"

#include <algorithm>
#include <iterator>

namespace rtp_probe {

HeardSenders::HeardSenders(const RtpReceiver& rtp, std::optional<Endpoint> peer, size_t maxSources)
    : mRtp(rtp), mPeer(peer), mMaxSources(std::max<size_t>(maxSources, 1)) {}

// The library does not yet say where each RTP datagram came from, so the RTP
// heard is known by its SSRC alone; once it does, `from` can be held against
// the host the stream's RTP came from here too.
// RTCP names its source by SSRC, which anyone can copy from the stream; the
// host the stream's RTP came from is what a stranger elsewhere cannot copy.
bool HeardSenders::admits(uint32_t ssrc, const std::optional<Endpoint>& from) const {
  if (mPeer && from && !sameHost(*mPeer, *from)) return false;
  if (!mRtp.countsOf(ssrc).has_value()) return false;
  if (!from) return true;
  const std::optional<Endpoint> rtpFrom = mRtp.sourceOf(ssrc);
  return !rtpFrom || sameHost(*rtpFrom, *from);
}

void HeardSenders::heardReport(uint32_t ssrc, const std::optional<Endpoint>& from,
                               const std::optional<SenderInfo>& senderInfo, int64_t arrivalNs) {
  Sender* sender = entryFor(ssrc);
  if (sender == nullptr) return;
  if (from) sender->rtcpFrom = from;
  if (!senderInfo) return;
  sender->lastReport = ntpMiddle32(senderInfo->ntpTimestamp);
  sender->reportArrivalNs = arrivalNs;
  sender->left = false;
  sender->sentPackets.reset();
}

bool HeardSenders::heardBye(uint32_t ssrc, const std::optional<Endpoint>& from,
                            std::optional<uint32_t> sentPackets) {
  Sender* sender = entryFor(ssrc);
  if (sender == nullptr) return false;
  if (from) sender->rtcpFrom = from;
  sender->left = true;
  if (sentPackets) sender->sentPackets = sentPackets;
  const bool first = !sender->byeAnswered;
  sender->byeAnswered = true;
  return first;
}

std::vector<HeardSenders::Destination> HeardSenders::destinations(
    const std::vector<StreamReport>& streams) {
  ++mRound;
  std::map<Endpoint, std::vector<size_t>, EndpointLess> byAddress;
  std::vector<size_t> toPeer;
  for (size_t i = 0; i < streams.size(); ++i) {
    const auto found = mSenders.find(streams[i].ssrc);
    if (found != mSenders.end() && found->second.left) continue;
    if (found != mSenders.end() && found->second.rtcpFrom) {
      byAddress[*found->second.rtcpFrom].push_back(i);
    } else if (mPeer) {
      toPeer.push_back(i);
    }
  }
  std::vector<Destination> out;
  out.reserve(byAddress.size() + 1);
  for (auto& [address, indices] : byAddress) {
    out.push_back(Destination{address, longestUnreported(std::move(indices), streams)});
  }
  if (!toPeer.empty() || (mPeer && out.empty())) {
    out.push_back(Destination{std::nullopt, longestUnreported(std::move(toPeer), streams)});
  }
  return out;
}

std::vector<size_t> HeardSenders::longestUnreported(
    std::vector<size_t> indices, const std::vector<StreamReport>& streams) const {
  if (indices.size() <= kMaxReportBlocksPerPacket) return indices;
  auto roundOf = [&](size_t index) {
    const auto found = mSenders.find(streams[index].ssrc);
    return found == mSenders.end() ? 0 : found->second.reportedRound;
  };
  const auto kept = indices.begin() + static_cast<std::ptrdiff_t>(kMaxReportBlocksPerPacket);
  std::partial_sort(indices.begin(), kept, indices.end(),
                    [&](size_t a, size_t b) { return roundOf(a) < roundOf(b); });
  indices.erase(kept, indices.end());
  return indices;
}

ReportBlock HeardSenders::blockFor(uint32_t ssrc, const StreamCounts& counts, int64_t wallNs) {
  Sender* sender = entryFor(ssrc);
  if (sender == nullptr) return reportBlockOf(ssrc, counts, StreamCounts());
  const StreamCounts now = sender->sentPackets
                               ? withLossAtEnds(counts, lossAtEnds(counts, *sender->sentPackets))
                               : counts;
  ReportBlock block = reportBlockOf(ssrc, now, sender->reported);
  sender->reported = now;
  sender->reportedRound = mRound;
  if (sender->lastReport != 0) {
    block.lastSenderReport = sender->lastReport;
    block.delaySinceLastSenderReport = shortNtpFromNs(wallNs - sender->reportArrivalNs);
  }
  return block;
}

bool HeardSenders::countsToSenderTotal(uint32_t ssrc) const {
  const auto found = mSenders.find(ssrc);
  return found != mSenders.end() && found->second.sentPackets.has_value();
}

bool HeardSenders::saidBye(uint32_t ssrc) const {
  const auto found = mSenders.find(ssrc);
  return found != mSenders.end() && found->second.left;
}

std::map<uint32_t, uint32_t> HeardSenders::finalPacketCounts() const {
  std::map<uint32_t, uint32_t> counts;
  for (const auto& [ssrc, sender] : mSenders) {
    if (sender.left && sender.sentPackets) counts.emplace(ssrc, *sender.sentPackets);
  }
  return counts;
}

HeardSenders::Sender* HeardSenders::entryFor(uint32_t ssrc) {
  const auto found = mSenders.find(ssrc);
  if (found != mSenders.end()) return &found->second;
  if (mSenders.size() >= mMaxSources) forgetUntracked();
  if (mSenders.size() >= mMaxSources) return nullptr;
  return &mSenders[ssrc];
}

// Streams the statistics no longer track make room for those they now do.
void HeardSenders::forgetUntracked() {
  for (auto it = mSenders.begin(); it != mSenders.end();) {
    it = mRtp.countsOf(it->first) ? std::next(it) : mSenders.erase(it);
  }
}

}  // namespace rtp_probe
