// SPDX-License-Identifier: Apache-2.0
// The sending side of an RTCP session (RFC 3550 section 6): a sender report
// about the probe's stream about once an interval, and the reception reports
// that come back, from which the sender learns the far end's loss and jitter
// and the round-trip time (arrival - LSR - DLSR, all on the sender's own
// clock, so that the two hosts need no synchronised clocks). The answer to
// its last report also tells how many packets after the far end's highest
// never arrived. Reports from any host but the far end's are not taken.
// Reports go out on the run's main thread; reports come in on the
// transport's. A receiver's extended report (RFC 3611) is read whole: its
// reference time is answered with a DLRR block in the next compound, so
// that a receive-only end learns its round trip, and its blocks about the
// probe's stream are the far end's XR figures.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_SENDER_SESSION_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_SENDER_SESSION_H

#include "session/periodic_jobs.h"
#include "session/rtcp_transport.h"
#include "session/rtp_sender.h"
#include "session/stop_signal.h"
#include "stats/rtcp_summary.h"
#include "wire/rtcp_packet.h"
#include "wire/rtcp_timing.h"

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace rtp_probe {

class SenderSession {
 public:
  // `farEnd`: where the stream goes; reports are taken from its host only.
  SenderSession(RtcpTransport& transport, const SendPlan& plan, const RtpSender& sender,
                const Endpoint& farEnd, double intervalSeconds);
  ~SenderSession();
  SenderSession(const SenderSession&) = delete;
  SenderSession& operator=(const SenderSession&) = delete;

  // Before start(): whether reference times are answered (on unless --no-xr).
  void sendExtendedReports(bool on) { mExtendedReports = on; }
  // Starts reading the reports that come back; adds the job that sends.
  void start(PeriodicJobs& jobs);
  // After the last packet: a last sender report with BYE, then a wait of up
  // to two intervals (or until `stop`) for the report that answers it, so that
  // the far end's figures cover the whole stream.
  void finish(const StopSignal& stop);

  RtcpSummary summary() const;

 private:
  int64_t sendReport(int64_t nowNs);
  void sendCompound(bool bye);
  void take(const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
            int64_t arrivalNs);
  void takeBlock(const ReportBlock& block, bool tailCounted, int64_t arrivalNs);
  bool isOwnReport(uint32_t lastSenderReport) const;
  void countUnconfirmed();
  void takeExtendedReports(const RtcpCompound& compound, int64_t arrivalNs);
  std::optional<XrPacket> dlrrAt(int64_t wallNs) const;

  // A receiver's latest reference time: when it came, on this end's clock.
  struct Reference {
    uint32_t ssrc = 0;
    uint32_t middle = 0;
    int64_t arrivalNs = 0;
  };
  static constexpr size_t kMaxReferences = 8;

  RtcpTransport& mTransport;
  const SendPlan& mPlan;
  const RtpSender& mSender;
  const Endpoint mFarEnd;
  RtcpTiming mTiming;
  const std::string mCname;

  mutable std::mutex mMutex;
  RtcpSummary mSummary;
  double mRttSumMs = 0;
  // The middle 32 bits of the latest reports sent: a block's LSR must be one
  // of them to give a round trip, so that a foreign or corrupt block gives none.
  std::array<uint32_t, 16> mRecentReports{};
  size_t mNextReportSlot = 0;
  uint32_t mFinalReport = 0;
  // The sequence number of the last packet that left, once the last report
  // is on its way.
  std::optional<uint16_t> mLastSequence;
  bool mFinalAnswered = false;
  bool mExtendedReports = true;
  std::vector<Reference> mReferences;  // At most kMaxReferences.
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_SENDER_SESSION_H
