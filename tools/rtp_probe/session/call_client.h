// SPDX-License-Identifier: Apache-2.0
// The client's side of a call (`rtp-probe call`): asks the server for a call
// (hello, the cookie back, accept or refuse, within 3 s), sends its media
// and pings for the call's length while it receives the server's, then ends
// it: its count of what it sent until the server's figures come back, a
// short wait for the server's last packets, and its own figures in the
// acknowledgement, sent again for every copy of the figures that still
// arrives. Every retransmission is bounded; a server that never answers is
// reported as such.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_CLIENT_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_CLIENT_H

#include "session/call_auth.h"
#include "session/call_link.h"
#include "session/call_profile.h"
#include "session/call_rtcp.h"
#include "session/endpoint.h"
#include "session/packet_log.h"
#include "session/periodic_jobs.h"
#include "session/socket_settings.h"
#include "session/stop_signal.h"
#include "stats/latency.h"
#include "stats/receive_statistics.h"
#include "stats/send_figures.h"
#include "wire/call_bodies.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace rtp_probe {

struct CallRequest {
  Endpoint server;
  std::optional<Endpoint> local;  // Any port of the server's family when not given.
  CallProfileKind profile = CallProfileKind::kPcmu;
  double videoMbps = kDefaultVideoMbps;
  double durationSeconds = 10;
  CallDirection direction = CallDirection::kBoth;
  SocketSettings socket;
  ReceiveSettings receive;
  PacketLog* log = nullptr;  // A line per received packet, when given; outlives the call.
};

enum class CallResult {
  kDone,
  kNoAnswer,       // Nothing came back to the hello within 3 s.
  kRefused,        // The server said no; `refusal` says why.
  kEndUnanswered,  // The call ran, but the server's figures never came.
  kInterrupted,    // A signal ended the call before its end was exchanged.
  kSetUpFailed,    // No socket: the reason is on standard error.
};

struct CallOutcome {
  CallResult result = CallResult::kSetUpFailed;
  std::string local;  // The client's socket.
  std::optional<RefuseBody> refusal;
  uint32_t cappedKbps = 0;  // What the server said it sends at, when it capped.
  CallProfile profile;
  SendPlan plan;
  SendResult sent;
  bool sends = false;     // Whether the client sent media.
  bool receives = false;  // Whether the server did.
  // The server's stream as the client received it, loss at its ends counted
  // once the server said how many it sent.
  ReceiveSummary downstream;
  std::optional<LatencySummary> downstreamIpdv;
  // What the server said of the client's stream, as text, and its own count.
  std::optional<FiguresBody> upstream;
  // Round trips of the pings.
  LatencyHistogram rtt;
  // The RTCP of the client's stream: the server's reports and their round trips.
  RtcpSummary rtcp;
  uint64_t pings = 0;
  uint64_t pongs = 0;
  uint64_t refusedMessages = 0;  // Control messages that failed the checks.
};

class CallClient {
 public:
  // Called with the jobs of the call's main thread, to add its own (interval
  // and status lines), and the client to read from.
  using JobsHook = std::function<void(PeriodicJobs& jobs, CallClient& client)>;

  CallClient(const CallRequest& request, std::optional<CallKey> key);
  ~CallClient();
  CallClient(const CallClient&) = delete;
  CallClient& operator=(const CallClient&) = delete;

  CallOutcome run(const StopSignal& stop, const JobsHook& hook);

  // While the call runs, from its main thread's jobs.
  ReceiveSummary downstreamNow() const;
  // The summary of the interval that ends now; the next one begins.
  ReceiveSummary downstreamInterval();
  SendResult sentNow() const;

 private:
  struct Inbox;

  bool setUp(CallOutcome* outcome);
  bool askForCall(const StopSignal& stop, CallOutcome* outcome);
  void carryMedia(const StopSignal& stop, const JobsHook& hook, CallOutcome* outcome);
  void endCall(const StopSignal& stop, CallOutcome* outcome);
  int64_t sendPing(int64_t nowNs);
  void take(const CallMessage& message);

  const CallRequest mRequest;
  CallAuthenticator mAuth;
  const uint64_t mCallId;
  std::unique_ptr<CallLink> mLink;
  std::unique_ptr<CallRtcp> mRtcp;
  std::unique_ptr<Inbox> mInbox;
  uint32_t mPingSequence = 0;
  const SendResult* mSending = nullptr;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_CLIENT_H
