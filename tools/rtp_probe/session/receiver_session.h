// SPDX-License-Identifier: Apache-2.0
// The receiving side of an RTCP session (RFC 3550 section 6): receiver
// reports about the streams it hears, about once an interval, to each sender
// at the address its reports came from (or to the peer's port above RTP, or
// on the RTP socket itself), each about that sender's own streams; an answer
// at once to a sender's BYE, once per source, so that it leaves with figures
// for its whole stream; and RR with BYE at the end. RTCP in the name of a
// source it has not heard RTP from gets no answer (session/heard_senders.h).
// Reports go out on the run's main thread (or the transport's, to answer a
// BYE). Each compound carries an extended report (RFC 3611) unless that
// would take RTCP past its share of the session's bandwidth: a Receiver
// Reference Time block, which a sender's DLRR answers with what gives this
// end its round trip, a Statistics Summary per stream and VoIP Metrics per
// audio stream. All it sends stays within 5% of what it receives (beyond a
// small compound every five seconds), and its interval grows with the
// senders it hears (RFC 3550 6.2-6.3), so that made-up sources draw little
// back.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_RECEIVER_SESSION_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_RECEIVER_SESSION_H

#include "session/heard_senders.h"
#include "session/periodic_jobs.h"
#include "session/rtcp_transport.h"
#include "session/rtp_receiver.h"
#include "stats/rtcp_summary.h"
#include "wire/rtcp_allowance.h"
#include "wire/rtcp_packet.h"
#include "wire/rtcp_timing.h"

#include <array>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rtp_probe {

class ReceiverSession {
 public:
  // `peer`: the RTP address the probe was told to hear, if any; reports go to
  // the transport's own peer until a sender's RTCP tells another address.
  // Keeps what it learns about at most `maxSources` senders.
  ReceiverSession(RtcpTransport& transport, RtpReceiver& receiver, std::optional<Endpoint> peer,
                  size_t maxSources, double intervalSeconds);
  ~ReceiverSession();
  ReceiverSession(const ReceiverSession&) = delete;
  ReceiverSession& operator=(const ReceiverSession&) = delete;

  // Before start(): whether compounds carry extended reports (on unless
  // --no-xr).
  void sendExtendedReports(bool on) { mExtendedReports = on; }
  void start(PeriodicJobs& jobs);
  // Sends RR with BYE to every sender still there.
  void finish();

  RtcpSummary summary() const;
  // Counts each stream whose sender left against the packet count it gave
  // with its BYE, so that packets lost before the first that arrived or after
  // the last count too.
  void countLossAtEnds(ReceiveSummary* summary) const;
  // Whether the stream's sender left with a BYE.
  bool saidBye(uint32_t ssrc) const;

 private:
  // A source that said BYE, with the packet count it gave.
  using Leaving = std::pair<uint32_t, std::optional<uint32_t>>;

  int64_t sendReports(int64_t nowNs);
  // Credits what arrived on the RTP port since the last call.
  void creditRtp(const ReceiveSummary& now);
  int64_t meanIntervalNs(size_t members) const;
  // Returns the streams it reported on.
  size_t reportToEach(bool bye);
  void answerBye(const std::optional<Endpoint>& to, const std::vector<Leaving>& leaving);
  void waitForLateRtp(const std::vector<Leaving>& leaving) const;
  void sendBlocks(const std::optional<Endpoint>& to, const std::vector<ReportBlock>& blocks,
                  bool bye, std::optional<XrPacket> extendedReport = std::nullopt);
  XrPacket extendedReportOf(const ReceiveSummary& now, const std::vector<size_t>& streams,
                            int64_t wallNs);
  std::optional<XrPacket> finalExtendedReport(const std::vector<Leaving>& leaving, int64_t wallNs);
  void takeExtendedReports(const RtcpCompound& compound, const std::optional<Endpoint>& from,
                           int64_t arrivalNs);
  void takeRoundTrip(const XrDlrrItem& item, int64_t arrivalNs);
  void take(const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
            int64_t arrivalNs);

  RtcpTransport& mTransport;
  RtpReceiver& mReceiver;
  RtcpTiming mTiming;
  const uint32_t mSsrc;
  const std::string mCname;

  mutable std::mutex mMutex;
  RtcpSummary mSummary;
  HeardSenders mSenders;
  // What the session may send (RFC 3550 6.2), whoever's sources it heard.
  RtcpAllowance mAllowance;
  const int64_t mStartNs;
  uint64_t mRtpBytes = 0;
  uint64_t mReceivedBytes = 0;                           // RTP and RTCP.
  double mAverageCompoundBytes = kMinimumCompoundBytes;  // Sent and received.
  bool mExtendedReports = true;
  double mRttSumMs = 0;
  // The middle 32 bits of the latest reference times sent: a DLRR item must
  // name one of them to give a round trip.
  std::array<uint32_t, 16> mRecentReferences{};
  size_t mNextReference = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_RECEIVER_SESSION_H
