// The receiving side of an RTCP session (RFC 3550 section 6): receiver
// reports about every stream it hears, about once an interval, to the address
// each sender's reports came from (or to the peer's port above RTP, or on the
// RTP socket itself); an answer at once to a sender's BYE, so that it leaves
// with figures for its whole stream; and RR with BYE at the end. Reports go
// out on the run's main thread (or the transport's, to answer a BYE).
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_RECEIVER_SESSION_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_RECEIVER_SESSION_H

#include "session/periodic_jobs.h"
#include "session/rtcp_transport.h"
#include "session/rtp_receiver.h"
#include "stats/rtcp_summary.h"
#include "wire/rtcp_packet.h"
#include "wire/rtcp_timing.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace rtp_probe {

class ReceiverSession {
 public:
  // Keeps what it learns about at most `maxSources` senders and addresses.
  // `transportHasPeer`: reports may go to the transport's own peer before any
  // sender report told an address.
  ReceiverSession(RtcpTransport& transport, RtpReceiver& receiver, bool transportHasPeer,
                  size_t maxSources, double intervalSeconds);
  ~ReceiverSession();
  ReceiverSession(const ReceiverSession&) = delete;
  ReceiverSession& operator=(const ReceiverSession&) = delete;

  void start(PeriodicJobs& jobs);
  // Sends RR with BYE to every address it knows.
  void finish();

  RtcpSummary summary() const;

 private:
  // What the latest sender report of a source said, for LSR and DLSR.
  struct SenderState {
    uint32_t lastReport = 0;
    int64_t arrivalNs = 0;
  };

  int64_t sendReports(int64_t nowNs);
  void report(bool bye, const std::optional<Endpoint>& only);
  std::vector<ReportBlock> blocksNow(int64_t wallNs);
  std::vector<std::optional<Endpoint>> destinations(const std::optional<Endpoint>& only) const;
  void take(const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
            int64_t arrivalNs);
  void learnAddress(const Endpoint& address);

  RtcpTransport& mTransport;
  RtpReceiver& mReceiver;
  const bool mTransportHasPeer;
  const size_t mMaxSources;
  RtcpTiming mTiming;
  const uint32_t mSsrc;
  const std::string mCname;

  mutable std::mutex mMutex;
  RtcpSummary mSummary;
  std::map<uint32_t, SenderState> mSenders;
  std::map<uint32_t, StreamCounts> mReported;  // Each stream's figures at its last block.
  std::vector<Endpoint> mAddresses;            // Where sender reports came from.
  size_t mNextBlock = 0;                       // Where the next report starts, with many streams.
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_RECEIVER_SESSION_H
