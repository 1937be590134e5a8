// SPDX-License-Identifier: Apache-2.0
#include "session/receiver_session.h"

#include "session/clock.h"
#include "session/source_identity.h"
#include "stats/extended_report.h"
#include "stats/loss_at_ends.h"
#include "stats/reception_report.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace rtp_probe {
namespace {

// How long an answer to a BYE waits for RTP still on its way to the RTP
// socket's thread, which the BYE, sent after the last packet, may overtake
// on its own socket: a packet counted as lost in the answer stays lost at the
// sender.
constexpr auto kLateRtpGrace = std::chrono::milliseconds(100);
constexpr auto kLateRtpPoll = std::chrono::milliseconds(2);

// The packet counts of the compound's sender reports, by SSRC: what a BYE in
// the same compound left with.
std::map<uint32_t, uint32_t> sentPacketsIn(const RtcpCompound& compound) {
  std::map<uint32_t, uint32_t> counts;
  for (const RtcpReport& report : compound.reports) {
    if (report.senderInfo) counts[report.ssrc] = report.senderInfo->packetCount;
  }
  return counts;
}

}  // namespace

ReceiverSession::ReceiverSession(RtcpTransport& transport, RtpReceiver& receiver,
                                 std::optional<Endpoint> peer, size_t maxSources,
                                 double intervalSeconds)
    : mTransport(transport),
      mReceiver(receiver),
      mTiming(intervalSeconds),
      mSsrc(randomSsrc()),
      mCname(probeCname()),
      mSenders(receiver, peer, maxSources),
      mAllowance(monotonicNs()),
      mStartNs(monotonicNs()) {}

ReceiverSession::~ReceiverSession() { mTransport.stop(); }

void ReceiverSession::start(PeriodicJobs& jobs) {
  mTransport.start([this](const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
                          int64_t arrivalNs) { take(data, size, from, arrivalNs); });
  jobs.add(mTiming.firstDue(monotonicNs()), [this](int64_t nowNs) { return sendReports(nowNs); });
}

int64_t ReceiverSession::sendReports(int64_t nowNs) {
  const size_t members = reportToEach(false) + 1;
  std::lock_guard<std::mutex> lock(mMutex);
  return mTiming.nextDue(nowNs, meanIntervalNs(members));
}

// The members are the streams heard and the probe itself; their share of
// the bandwidth is 5% of what arrived so far.
int64_t ReceiverSession::meanIntervalNs(size_t members) const {
  const double rtcpBytesPerSecond =
      RtcpAllowance::bytesPerSecond(mReceivedBytes, monotonicNs() - mStartNs);
  return RtcpTiming::memberIntervalNs(members, mAverageCompoundBytes, rtcpBytesPerSecond,
                                      mTiming.meanIntervalNs());
}

void ReceiverSession::creditRtp(const ReceiveSummary& now) {
  uint64_t bytes = now.evicted.bytes;
  for (const StreamReport& stream : now.streams) bytes += stream.counts.bytes;
  std::lock_guard<std::mutex> lock(mMutex);
  if (bytes <= mRtpBytes) return;
  mAllowance.received(bytes - mRtpBytes);
  mReceivedBytes += bytes - mRtpBytes;
  mRtpBytes = bytes;
}

void ReceiverSession::finish() {
  mTransport.stop();
  reportToEach(true);
}

size_t ReceiverSession::reportToEach(bool bye) {
  const ReceiveSummary now = mReceiver.summary(false);
  creditRtp(now);
  const int64_t wallNs = wallClockNs();
  struct Report {
    std::optional<Endpoint> to;
    std::vector<ReportBlock> blocks;
    std::optional<XrPacket> extendedReport;
  };
  std::vector<Report> reports;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const HeardSenders::Destination& destination : mSenders.destinations(now.streams)) {
      Report report;
      report.to = destination.to;
      for (size_t index : destination.streams) {
        const StreamReport& stream = now.streams[index];
        report.blocks.push_back(mSenders.blockFor(stream.ssrc, stream.counts, wallNs));
      }
      if (mExtendedReports)
        report.extendedReport = extendedReportOf(now, destination.streams, wallNs);
      reports.push_back(std::move(report));
    }
  }
  for (Report& report : reports) {
    sendBlocks(report.to, report.blocks, bye, std::move(report.extendedReport));
  }
  return now.streams.size();
}

// REQUIRES: mMutex held.
XrPacket ReceiverSession::extendedReportOf(const ReceiveSummary& now,
                                           const std::vector<size_t>& streams, int64_t wallNs) {
  XrPacket xr;
  xr.ssrc = mSsrc;
  xr.receiverReferenceTime = ntpFromUnixNs(wallNs);
  mRecentReferences[mNextReference] = ntpMiddle32(*xr.receiverReferenceTime);
  mNextReference = (mNextReference + 1) % mRecentReferences.size();
  for (size_t index : streams) {
    const StreamReport& stream = now.streams[index];
    xr.summaries.push_back(statisticsSummaryOf(stream));
    if (std::optional<XrVoipMetrics> voip = voipMetricsOf(stream)) xr.voip.push_back(*voip);
  }
  return xr;
}

// A packet of blocks per compound: a BYE names at most as many sources as a
// packet holds blocks, and sources answered once are not answered again.
void ReceiverSession::sendBlocks(const std::optional<Endpoint>& to,
                                 const std::vector<ReportBlock>& blocks, bool bye,
                                 std::optional<XrPacket> extendedReport) {
  size_t next = 0;
  do {
    const size_t count = std::min(kMaxReportBlocksPerPacket, blocks.size() - next);
    RtcpMessage message;
    message.ssrc = mSsrc;
    message.blocks.assign(blocks.begin() + static_cast<std::ptrdiff_t>(next),
                          blocks.begin() + static_cast<std::ptrdiff_t>(next + count));
    message.cname = mCname;
    message.bye = bye;
    message.extendedReport.swap(extendedReport);  // With the first compound only.
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (const ReportBlock& block : message.blocks) {
        if (mSenders.countsToSenderTotal(block.ssrc)) {
          message.countedToSenderTotal.push_back(block.ssrc);
        }
      }
    }
    next += count;
    std::vector<uint8_t> compound = buildRtcpCompound(message);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      const int64_t nowNs = monotonicNs();
      bool allowed = mAllowance.spend(compound.size(), nowNs);
      if (!allowed && message.extendedReport) {
        // Too little credit for the extended report: the reports go without it.
        message.extendedReport.reset();
        ++mSummary.xrWithheld;
        compound = buildRtcpCompound(message);
        allowed = mAllowance.spend(compound.size(), nowNs);
      }
      if (!allowed) {
        ++mSummary.withheldReports;
        continue;
      }
      mAverageCompoundBytes += (static_cast<double>(compound.size()) - mAverageCompoundBytes) / 16;
    }
    if (!mTransport.send(compound, to)) continue;
    std::lock_guard<std::mutex> lock(mMutex);
    ++mSummary.receiverReports;
    if (message.extendedReport) ++mSummary.xrSent;
  } while (next < blocks.size());
}

void ReceiverSession::take(const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
                           int64_t arrivalNs) {
  const std::optional<RtcpCompound> compound = parseRtcpCompound(data, size);
  if (!compound) return;
  std::vector<Leaving> leaving;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mAllowance.received(size);
    mReceivedBytes += size;
    mAverageCompoundBytes += (static_cast<double>(size) - mAverageCompoundBytes) / 16;
    for (const RtcpReport& report : compound->reports) {
      if (!mSenders.admits(report.ssrc, from)) {
        ++mSummary.ignoredReports;
        continue;
      }
      if (report.senderInfo) ++mSummary.senderReports;
      mSenders.heardReport(report.ssrc, from, report.senderInfo, arrivalNs);
    }
    const std::map<uint32_t, uint32_t> sentPackets =
        compound->byes.empty() ? std::map<uint32_t, uint32_t>() : sentPacketsIn(*compound);
    for (uint32_t ssrc : compound->byes) {
      if (!mSenders.admits(ssrc, from)) {
        ++mSummary.ignoredReports;
        continue;
      }
      ++mSummary.byes;
      const auto count = sentPackets.find(ssrc);
      const std::optional<uint32_t> sent =
          count == sentPackets.end() ? std::nullopt : std::optional<uint32_t>(count->second);
      if (mSenders.heardBye(ssrc, from, sent)) leaving.emplace_back(ssrc, sent);
    }
  }
  takeExtendedReports(*compound, from, arrivalNs);
  // A sender that leaves gets its last figures now rather than at the next
  // report, which it would not wait for.
  if (!leaving.empty()) answerBye(from, leaving);
}

void ReceiverSession::answerBye(const std::optional<Endpoint>& to,
                                const std::vector<Leaving>& leaving) {
  if (!mTransport.sharesRtpSocket()) waitForLateRtp(leaving);
  creditRtp(mReceiver.summary(false));
  const int64_t wallNs = wallClockNs();
  std::vector<ReportBlock> blocks;
  for (const auto& [ssrc, sentPackets] : leaving) {
    const std::optional<StreamCounts> counts = mReceiver.countsOf(ssrc);
    if (!counts) continue;
    std::lock_guard<std::mutex> lock(mMutex);
    blocks.push_back(mSenders.blockFor(ssrc, *counts, wallNs));
  }
  if (!blocks.empty()) sendBlocks(to, blocks, false, finalExtendedReport(leaving, wallNs));
}

// The leaving streams' extended report, which their senders take as final.
std::optional<XrPacket> ReceiverSession::finalExtendedReport(const std::vector<Leaving>& leaving,
                                                             int64_t wallNs) {
  if (!mExtendedReports) return std::nullopt;
  const ReceiveSummary now = mReceiver.summary(false);
  std::vector<size_t> streams;
  for (size_t i = 0; i < now.streams.size(); ++i) {
    for (const auto& [ssrc, sentPackets] : leaving) {
      if (now.streams[i].ssrc == ssrc) streams.push_back(i);
    }
  }
  if (streams.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mMutex);
  return extendedReportOf(now, streams, wallNs);
}

// Until every leaving stream has as many packets as its sender counted, or
// the grace is over: packets that are lost keep it waiting to the end, once
// per source.
void ReceiverSession::waitForLateRtp(const std::vector<Leaving>& leaving) const {
  const auto deadline = std::chrono::steady_clock::now() + kLateRtpGrace;
  auto caughtUp = [&] {
    for (const auto& [ssrc, sentPackets] : leaving) {
      const std::optional<StreamCounts> counts = mReceiver.countsOf(ssrc);
      if (counts && sentPackets && lossAtEnds(*counts, *sentPackets) > 0) return false;
    }
    return true;
  };
  while (!caughtUp() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kLateRtpPoll);
  }
}

// A sender's DLRR about this end's reference times gives the round trip, as
// its own report blocks give it to the sender: arrival - LRR - DLRR, all on
// this end's clock.
void ReceiverSession::takeExtendedReports(const RtcpCompound& compound,
                                          const std::optional<Endpoint>& from, int64_t arrivalNs) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSummary.xrSkipped += compound.badExtendedReports;
  for (const XrPacket& xr : compound.extendedReports) {
    if (!mSenders.admits(xr.ssrc, from)) {
      ++mSummary.ignoredReports;
      continue;
    }
    ++mSummary.xrReceived;
    mSummary.xrSkipped += xr.skippedBlocks;
    for (const XrDlrrItem& item : xr.dlrr) {
      if (item.ssrc == mSsrc) takeRoundTrip(item, arrivalNs);
    }
  }
}

// REQUIRES: mMutex held.
void ReceiverSession::takeRoundTrip(const XrDlrrItem& item, int64_t arrivalNs) {
  const bool own =
      item.lastReceiverReport != 0 && std::find(mRecentReferences.begin(), mRecentReferences.end(),
                                                item.lastReceiverReport) != mRecentReferences.end();
  if (!own) return;
  ReportBlock asBlock;
  asBlock.lastSenderReport = item.lastReceiverReport;
  asBlock.delaySinceLastSenderReport = item.delaySinceLastReceiverReport;
  const std::optional<int64_t> roundTrip = roundTripNs(ntpFromUnixNs(arrivalNs), asBlock);
  if (!roundTrip) return;
  addRoundTrip(static_cast<double>(*roundTrip) / 1e6, &mRttSumMs, &mSummary);
}

RtcpSummary ReceiverSession::summary() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSummary;
}

bool ReceiverSession::saidBye(uint32_t ssrc) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSenders.saidBye(ssrc);
}

void ReceiverSession::countLossAtEnds(ReceiveSummary* summary) const {
  std::lock_guard<std::mutex> lock(mMutex);
  addLossAtEnds(mSenders.finalPacketCounts(), summary);
}

}  // namespace rtp_probe
