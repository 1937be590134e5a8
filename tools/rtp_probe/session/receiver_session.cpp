#include "session/receiver_session.h"

#include "session/clock.h"
#include "session/source_identity.h"
#include "stats/reception_report.h"
#include "stats/stream_marks.h"

#include <cstring>

namespace rtp_probe {
namespace {

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
  return a.family == b.family && a.port == b.port &&
         memcmp(a.address, b.address, sizeof(a.address)) == 0;
}

}  // namespace

ReceiverSession::ReceiverSession(RtcpTransport& transport, RtpReceiver& receiver,
                                 bool transportHasPeer, size_t maxSources, double intervalSeconds)
    : mTransport(transport),
      mReceiver(receiver),
      mTransportHasPeer(transportHasPeer),
      mMaxSources(maxSources),
      mTiming(intervalSeconds),
      mSsrc(randomSsrc()),
      mCname(probeCname()) {}

ReceiverSession::~ReceiverSession() { mTransport.stop(); }

void ReceiverSession::start(PeriodicJobs& jobs) {
  mTransport.start([this](const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
                          int64_t arrivalNs) { take(data, size, from, arrivalNs); });
  jobs.add(mTiming.firstDue(monotonicNs()), [this](int64_t nowNs) { return sendReports(nowNs); });
}

int64_t ReceiverSession::sendReports(int64_t nowNs) {
  report(false, std::nullopt);
  return mTiming.nextDue(nowNs);
}

void ReceiverSession::finish() {
  mTransport.stop();
  report(true, std::nullopt);
}

// At most one packet of blocks per compound; with more streams than that,
// each report goes on where the last one stopped.
std::vector<ReportBlock> ReceiverSession::blocksNow(int64_t wallNs) {
  const ReceiveSummary now = mReceiver.summary(false);
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<ReportBlock> blocks;
  const size_t streams = now.streams.size();
  if (mNextBlock >= streams) mNextBlock = 0;
  for (size_t i = 0; i < streams && blocks.size() < kMaxReportBlocksPerPacket; ++i) {
    const StreamReport& stream = now.streams[(mNextBlock + i) % streams];
    StreamCounts& previous = mReported[stream.ssrc];
    ReportBlock block = reportBlockOf(stream.ssrc, stream.counts, previous);
    previous = stream.counts;
    const auto sender = mSenders.find(stream.ssrc);
    if (sender != mSenders.end()) {
      block.lastSenderReport = sender->second.lastReport;
      block.delaySinceLastSenderReport = shortNtpFromNs(wallNs - sender->second.arrivalNs);
    }
    blocks.push_back(block);
  }
  mNextBlock += blocks.size();
  keepMarksOfTracked(now.streams, &mReported);
  return blocks;
}

std::vector<std::optional<Endpoint>> ReceiverSession::destinations(
    const std::optional<Endpoint>& only) const {
  if (!mTransport.knowsSenders()) return {std::nullopt};  // The connected RTP socket.
  if (only) return {only};
  std::lock_guard<std::mutex> lock(mMutex);
  if (mAddresses.empty()) {
    if (mTransportHasPeer) return {std::nullopt};
    return {};
  }
  return std::vector<std::optional<Endpoint>>(mAddresses.begin(), mAddresses.end());
}

void ReceiverSession::report(bool bye, const std::optional<Endpoint>& only) {
  const std::vector<std::optional<Endpoint>> targets = destinations(only);
  if (targets.empty()) return;  // No sender has said where it listens.
  RtcpMessage message;
  message.ssrc = mSsrc;
  message.blocks = blocksNow(wallClockNs());
  message.cname = mCname;
  message.bye = bye;
  const std::vector<uint8_t> compound = buildRtcpCompound(message);
  for (const std::optional<Endpoint>& target : targets) {
    if (!mTransport.send(compound, target)) continue;
    std::lock_guard<std::mutex> lock(mMutex);
    ++mSummary.receiverReports;
  }
}

void ReceiverSession::learnAddress(const Endpoint& address) {
  for (const Endpoint& known : mAddresses) {
    if (sameEndpoint(known, address)) return;
  }
  if (mAddresses.size() < mMaxSources) mAddresses.push_back(address);
}

void ReceiverSession::take(const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
                           int64_t arrivalNs) {
  const std::optional<RtcpCompound> compound = parseRtcpCompound(data, size);
  if (!compound) return;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const RtcpReport& report : compound->reports) {
      if (!report.senderInfo) continue;
      ++mSummary.senderReports;
      if (from) learnAddress(*from);
      if (mSenders.size() >= mMaxSources && mSenders.count(report.ssrc) == 0) continue;
      mSenders[report.ssrc] = SenderState{ntpMiddle32(report.senderInfo->ntpTimestamp), arrivalNs};
    }
    mSummary.byes += compound->byes.size();
  }
  // A sender that leaves gets its last figures now rather than at the next
  // report, which it would not wait for.
  if (!compound->byes.empty()) report(false, from);
}

RtcpSummary ReceiverSession::summary() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSummary;
}

}  // namespace rtp_probe
