// SPDX-License-Identifier: Apache-2.0
// The RTCP of one end of a call, on the call's own socket (RFC 5761): a
// sending side (sender reports about this end's stream, the far end's
// reception reports back, and from them the round-trip time) and a
// receiving side (reception reports about the far end's stream, and the
// answer to its BYE), each only when this end sends or receives media. The
// RTCP that arrives goes to both.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_RTCP_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_RTCP_H

#include "session/call_link.h"
#include "session/muxed_rtcp.h"
#include "session/periodic_jobs.h"
#include "session/receiver_session.h"
#include "session/rtcp_transport.h"
#include "session/rtp_sender.h"
#include "session/sender_session.h"
#include "session/stop_signal.h"
#include "stats/rtcp_summary.h"

#include <memory>
#include <mutex>
#include <optional>

namespace rtp_probe {

class CallRtcp {
 public:
  // REQUIRES: before `link` starts; both outlive this.
  CallRtcp(CallLink& link, const Endpoint& farEnd, double intervalSeconds);
  ~CallRtcp();
  CallRtcp(const CallRtcp&) = delete;
  CallRtcp& operator=(const CallRtcp&) = delete;

  // Each at most once, with the jobs of the thread that sends the media.
  void startSending(const SendPlan& plan, const RtpSender& sender, PeriodicJobs& jobs);
  void startReceiving(PeriodicJobs& jobs);
  // After the last packet: the sending side's last report with BYE and a
  // short wait for its answer (or `stop`), then the receiving side's.
  void finish(const StopSignal& stop);

  // The sending side's figures: the far end's loss and the round trips.
  RtcpSummary sendingSummary() const;

 private:
  class Branch;

  void deliver(const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
               int64_t arrivalNs);

  CallLink& mLink;
  const Endpoint mFarEnd;
  const double mIntervalSeconds;
  MuxedRtcp mMuxed;
  std::unique_ptr<Branch> mSendingBranch;
  std::unique_ptr<Branch> mReceivingBranch;
  std::unique_ptr<SenderSession> mSending;
  std::unique_ptr<ReceiverSession> mReceiving;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_RTCP_H
