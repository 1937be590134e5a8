// SPDX-License-Identifier: Apache-2.0
#include "session/sender_session.h"

#include "session/clock.h"
#include "session/source_identity.h"
#include "stats/loss_at_ends.h"
#include "stats/reception_report.h"
#include "wire/rtp_packet.h"

#include <algorithm>
#include <chrono>

namespace rtp_probe {
namespace {

constexpr auto kFinalWaitSlice = std::chrono::milliseconds(10);

}  // namespace

SenderSession::SenderSession(RtcpTransport& transport, const SendPlan& plan,
                             const RtpSender& sender, const Endpoint& farEnd,
                             double intervalSeconds)
    : mTransport(transport),
      mPlan(plan),
      mSender(sender),
      mFarEnd(farEnd),
      mTiming(intervalSeconds),
      mCname(probeCname()) {}

SenderSession::~SenderSession() { mTransport.stop(); }

void SenderSession::start(PeriodicJobs& jobs) {
  mTransport.start([this](const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
                          int64_t arrivalNs) { take(data, size, from, arrivalNs); });
  jobs.add(mTiming.firstDue(monotonicNs()), [this](int64_t nowNs) { return sendReport(nowNs); });
}

int64_t SenderSession::sendReport(int64_t nowNs) {
  sendCompound(false);
  return mTiming.nextDue(nowNs);
}

void SenderSession::sendCompound(bool bye) {
  const int64_t wallNs = wallClockNs();
  RtcpMessage message;
  message.ssrc = mPlan.ssrc;
  SenderInfo info;
  info.ntpTimestamp = ntpFromUnixNs(wallNs);
  info.rtpTimestamp = mSender.rtpTimestampAt(monotonicNs());
  // Both wrap at 32 bits, as the fields do.
  info.packetCount = static_cast<uint32_t>(mSender.sentPackets());
  info.octetCount = static_cast<uint32_t>(mSender.sentPayloadOctets());
  message.senderInfo = info;
  message.cname = mCname;
  message.bye = bye;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    message.extendedReport = dlrrAt(wallNs);
    const uint32_t middle = ntpMiddle32(info.ntpTimestamp);
    mRecentReports[mNextReportSlot] = middle;
    mNextReportSlot = (mNextReportSlot + 1) % mRecentReports.size();
    if (bye) {
      mFinalReport = middle;
      // Sequence numbers follow on from the first without a gap: a packet
      // that could not be sent left its number to the next.
      if (info.packetCount > 0) {
        mLastSequence = static_cast<uint16_t>(mPlan.firstSequence + mSender.sentPackets() - 1);
      }
    }
  }
  if (mTransport.send(buildRtcpCompound(message), std::nullopt)) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mSummary.senderReports;
    if (message.extendedReport) ++mSummary.xrSent;
  }
}

void SenderSession::finish(const StopSignal& stop) {
  sendCompound(true);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(2 * mTiming.meanIntervalNs());
  while (!stop.requested() && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mFinalAnswered) break;
    }
    stop.sleepFor(kFinalWaitSlice);
  }
  mTransport.stop();
  std::lock_guard<std::mutex> lock(mMutex);
  countUnconfirmed();
}

// What the far end's latest report leaves unsaid, compared in 16 bits as its
// wraps are counted from its own first packet: the last sent is at most
// 65,535 past it, or the count is all that was sent.
void SenderSession::countUnconfirmed() {
  if (mFinalAnswered) {
    mSummary.remoteUnconfirmed = 0;
    return;
  }
  if (!mSummary.remoteHighestSequence || !mLastSequence) return;
  const auto past = static_cast<uint16_t>(*mLastSequence -
                                          static_cast<uint16_t>(*mSummary.remoteHighestSequence));
  mSummary.remoteUnconfirmed = std::min<uint64_t>(past, mSender.sentPackets());
}

void SenderSession::take(const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
                         int64_t arrivalNs) {
  const std::optional<RtcpCompound> compound = parseRtcpCompound(data, size);
  if (!compound) return;
  std::lock_guard<std::mutex> lock(mMutex);
  if (from && !sameHost(*from, mFarEnd)) {
    mSummary.ignoredReports += compound->reports.size() + compound->byes.size();
    return;
  }
  mSummary.byes += compound->byes.size();
  const bool tailCounted =
      std::find(compound->countedToSenderTotal.begin(), compound->countedToSenderTotal.end(),
                mPlan.ssrc) != compound->countedToSenderTotal.end();
  for (const RtcpReport& report : compound->reports) {
    if (!report.senderInfo) ++mSummary.receiverReports;
    for (const ReportBlock& block : report.blocks) {
      if (block.ssrc == mPlan.ssrc) takeBlock(block, tailCounted, arrivalNs);
    }
  }
  takeExtendedReports(*compound, arrivalNs);
}

// REQUIRES: mMutex held.
void SenderSession::takeExtendedReports(const RtcpCompound& compound, int64_t arrivalNs) {
  mSummary.xrSkipped += compound.badExtendedReports;
  for (const XrPacket& xr : compound.extendedReports) {
    ++mSummary.xrReceived;
    mSummary.xrSkipped += xr.skippedBlocks;
    for (const XrStatisticsSummary& summary : xr.summaries) {
      if (summary.ssrc == mPlan.ssrc) mSummary.remoteSummary = summary;
    }
    for (const XrVoipMetrics& voip : xr.voip) {
      if (voip.ssrc == mPlan.ssrc) mSummary.remoteVoip = voip;
    }
    if (!xr.receiverReferenceTime) continue;
    const Reference reference{xr.ssrc, ntpMiddle32(*xr.receiverReferenceTime), arrivalNs};
    auto known = std::find_if(mReferences.begin(), mReferences.end(),
                              [&](const Reference& r) { return r.ssrc == xr.ssrc; });
    if (known != mReferences.end()) {
      *known = reference;
    } else if (mReferences.size() < kMaxReferences) {
      mReferences.push_back(reference);
    }
  }
}

// The DLRR block that answers each receiver's latest reference time.
// REQUIRES: mMutex held.
std::optional<XrPacket> SenderSession::dlrrAt(int64_t wallNs) const {
  if (!mExtendedReports || mReferences.empty()) return std::nullopt;
  XrPacket xr;
  xr.ssrc = mPlan.ssrc;
  for (const Reference& reference : mReferences) {
    xr.dlrr.push_back(
        {reference.ssrc, reference.middle, shortNtpFromNs(wallNs - reference.arrivalNs)});
  }
  return xr;
}

bool SenderSession::isOwnReport(uint32_t lastSenderReport) const {
  return lastSenderReport != 0 && std::find(mRecentReports.begin(), mRecentReports.end(),
                                            lastSenderReport) != mRecentReports.end();
}

// Once the last report is answered, the figures are final: a report that
// crossed the answer on its way is older than it.
// A far end that counted its loss against the packet count of the BYE has
// the packets past its highest in its own count already.
void SenderSession::takeBlock(const ReportBlock& block, bool tailCounted, int64_t arrivalNs) {
  if (mFinalAnswered) return;
  mSummary.remoteLost = block.cumulativeLost;
  mSummary.remoteFractionLost = block.fractionLost / 256.0;
  mSummary.remoteJitterMs = jitterMsOf(block, kVideoClockRate);
  mSummary.remoteHighestSequence = block.extendedHighestSequence;
  if (!isOwnReport(block.lastSenderReport)) return;
  if (block.lastSenderReport == mFinalReport) {
    mFinalAnswered = true;
    if (mLastSequence) {
      const uint32_t past =
          tailCounted ? 0 : lostPastHighest(*mLastSequence, block.extendedHighestSequence);
      mSummary.remoteLostPastHighest = past;
      *mSummary.remoteLost += past;
    }
  }
  const std::optional<int64_t> roundTrip = roundTripNs(ntpFromUnixNs(arrivalNs), block);
  if (!roundTrip) return;
  addRoundTrip(static_cast<double>(*roundTrip) / 1e6, &mRttSumMs, &mSummary);
}

RtcpSummary SenderSession::summary() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSummary;
}

}  // namespace rtp_probe
