// SPDX-License-Identifier: Apache-2.0
#include "session/receiver_session.h"

#include "session/clock.h"
#include "session/source_identity.h"
#include "stats/loss_at_ends.h"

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
      mSenders(receiver, peer, maxSources) {}

ReceiverSession::~ReceiverSession() { mTransport.stop(); }

void ReceiverSession::start(PeriodicJobs& jobs) {
  mTransport.start([this](const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
                          int64_t arrivalNs) { take(data, size, from, arrivalNs); });
  jobs.add(mTiming.firstDue(monotonicNs()), [this](int64_t nowNs) { return sendReports(nowNs); });
}

int64_t ReceiverSession::sendReports(int64_t nowNs) {
  reportToEach(false);
  return mTiming.nextDue(nowNs);
}

void ReceiverSession::finish() {
  mTransport.stop();
  reportToEach(true);
}

void ReceiverSession::reportToEach(bool bye) {
  const ReceiveSummary now = mReceiver.summary(false);
  const int64_t wallNs = wallClockNs();
  std::vector<std::pair<std::optional<Endpoint>, std::vector<ReportBlock>>> reports;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const HeardSenders::Destination& destination : mSenders.destinations(now.streams)) {
      std::vector<ReportBlock> blocks;
      for (size_t index : destination.streams) {
        const StreamReport& stream = now.streams[index];
        blocks.push_back(mSenders.blockFor(stream.ssrc, stream.counts, wallNs));
      }
      reports.emplace_back(destination.to, std::move(blocks));
    }
  }
  for (const auto& [to, blocks] : reports) sendBlocks(to, blocks, bye);
}

// A packet of blocks per compound: a BYE names at most as many sources as a
// packet holds blocks, and sources answered once are not answered again.
void ReceiverSession::sendBlocks(const std::optional<Endpoint>& to,
                                 const std::vector<ReportBlock>& blocks, bool bye) {
  size_t next = 0;
  do {
    const size_t count = std::min(kMaxReportBlocksPerPacket, blocks.size() - next);
    RtcpMessage message;
    message.ssrc = mSsrc;
    message.blocks.assign(blocks.begin() + static_cast<std::ptrdiff_t>(next),
                          blocks.begin() + static_cast<std::ptrdiff_t>(next + count));
    message.cname = mCname;
    message.bye = bye;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      for (const ReportBlock& block : message.blocks) {
        if (mSenders.countsToSenderTotal(block.ssrc)) {
          message.countedToSenderTotal.push_back(block.ssrc);
        }
      }
    }
    next += count;
    if (!mTransport.send(buildRtcpCompound(message), to)) continue;
    std::lock_guard<std::mutex> lock(mMutex);
    ++mSummary.receiverReports;
  } while (next < blocks.size());
}

void ReceiverSession::take(const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
                           int64_t arrivalNs) {
  const std::optional<RtcpCompound> compound = parseRtcpCompound(data, size);
  if (!compound) return;
  std::vector<Leaving> leaving;
  {
    std::lock_guard<std::mutex> lock(mMutex);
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
  // A sender that leaves gets its last figures now rather than at the next
  // report, which it would not wait for.
  if (!leaving.empty()) answerBye(from, leaving);
}

void ReceiverSession::answerBye(const std::optional<Endpoint>& to,
                                const std::vector<Leaving>& leaving) {
  if (!mTransport.sharesRtpSocket()) waitForLateRtp(leaving);
  const int64_t wallNs = wallClockNs();
  std::vector<ReportBlock> blocks;
  for (const auto& [ssrc, sentPackets] : leaving) {
    const std::optional<StreamCounts> counts = mReceiver.countsOf(ssrc);
    if (!counts) continue;
    std::lock_guard<std::mutex> lock(mMutex);
    blocks.push_back(mSenders.blockFor(ssrc, *counts, wallNs));
  }
  if (!blocks.empty()) sendBlocks(to, blocks, false);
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
