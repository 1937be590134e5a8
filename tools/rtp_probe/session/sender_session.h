// The sending side of an RTCP session (RFC 3550 section 6): a sender report
// about the probe's stream about once an interval, and the reception reports
// that come back, from which the sender learns the far end's loss and jitter
// and the round-trip time (arrival - LSR - DLSR, all on the sender's own
// clock, so that the two hosts need no synchronised clocks). Reports go out
// on the run's main thread; reports come in on the transport's.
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

namespace rtp_probe {

class SenderSession {
 public:
  SenderSession(RtcpTransport& transport, const SendPlan& plan, const RtpSender& sender,
                double intervalSeconds);
  ~SenderSession();
  SenderSession(const SenderSession&) = delete;
  SenderSession& operator=(const SenderSession&) = delete;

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
  void take(const uint8_t* data, size_t size, int64_t arrivalNs);
  void takeBlock(const ReportBlock& block, int64_t arrivalNs);
  bool isOwnReport(uint32_t lastSenderReport) const;

  RtcpTransport& mTransport;
  const SendPlan& mPlan;
  const RtpSender& mSender;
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
  bool mFinalAnswered = false;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_SENDER_SESSION_H
