// SPDX-License-Identifier: Apache-2.0
// The server's side of calls (`rtp-probe serve`): a socket on the listening
// address that answers hellos, and for each admitted call a socket of its
// own on the same address, connected to the client (so that the kernel hands
// it that client's datagrams) with a thread that sends the call's media and
// ends it.
//
// Safe to leave running: before a client has echoed the cookie bound to its
// address and port, the server keeps no state for it and answers with no
// more bytes than the datagram that drew the answer, so a forged source can
// aim nothing at a victim; a message that fails the key's checks gets no
// answer and is counted; calls beyond --max-calls, or beyond --max-rate of
// media in all, are refused (video is capped first when it can be); a call's
// media stops when its client has been silent for 2 s; each call's memory is
// bounded (its receiver tracks a few streams). Hellos are handled on the
// listening thread alone, so that a flood of them costs the calls in
// progress nothing but CPU.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_SERVER_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_SERVER_H

#include "session/call_auth.h"
#include "session/call_profile.h"
#include "session/endpoint.h"
#include "session/socket_settings.h"
#include "session/stop_signal.h"
#include "stats/latency.h"
#include "stats/receive_statistics.h"
#include "stats/rtcp_summary.h"
#include "wire/call_bodies.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rtp_probe {

constexpr size_t kDefaultMaxCalls = 16;
constexpr double kDefaultMaxRateMbps = 20;

struct ServeSettings {
  Endpoint local;
  size_t maxCalls = kDefaultMaxCalls;
  double maxRateMbps = kDefaultMaxRateMbps;
  SocketSettings socket;
  ReceiveSettings receive;  // maxStreams small: each call hears one stream.
};

// How a call ended, as the server saw it.
enum class ServedResult {
  kOk,           // The figures went both ways.
  kUnacked,      // The client never acknowledged the server's figures.
  kSilent,       // The client went silent before its end.
  kInterrupted,  // The server was stopped.
};

const char* servedResultName(ServedResult result);

// One call as the server saw it, at its end (or while it runs).
struct ServedCall {
  Endpoint client;
  uint64_t callId = 0;
  CallProfile profile;
  CallDirection direction = CallDirection::kBoth;
  uint32_t cappedKbps = 0;
  double durationSeconds = 0;
  ServedResult result = ServedResult::kOk;
  uint32_t clientSsrc = 0;  // 0 until the client's end named it.
  uint64_t clientSent = 0;
  // The client's stream as the server received it.
  ReceiveSummary upstream;
  std::optional<LatencySummary> upstreamIpdv;
  uint64_t serverSent = 0;
  uint32_t serverSsrc = 0;
  // What the client's acknowledgement said of the server's stream.
  std::optional<AckBody> downstream;
  // The RTCP of the server's stream: the client's reports and their round trips.
  RtcpSummary rtcp;
};

// The streams of calls that have ended, added up: what a counter of every
// stream the server heard keeps once a call is gone.
struct DepartedStreams {
  uint64_t received = 0;
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  std::array<uint64_t, kMaxPlayoutDelays> late{};  // By delay, as the receive settings'.
};

// Everything the server counts, read as one snapshot under one lock (for
// an exporter of metrics as much as for the final lines). A call is in
// `active` until the moment its streams move to `departed`, never in both.
struct ServeCounters {
  uint64_t callsActive = 0;
  uint64_t callsOk = 0;  // Ended with their figures exchanged.
  uint64_t callsEndedOtherwise = 0;
  uint64_t callsRefused = 0;
  // Control messages unsigned, with a wrong tag, stale or replayed.
  uint64_t authFailed = 0;
  uint64_t cookiesSent = 0;
  uint64_t ignored = 0;  // Datagrams that were no hello, or too small to answer.
  double activeRateMbps = 0;
  std::vector<ServedCall> active;  // With their receivers' figures so far.
  DepartedStreams departed;
};

class CallServer {
 public:
  // Turns a call's upstream figures into the text the client gets back.
  using FiguresText = std::function<std::string(const ServedCall& call)>;
  // Told of each call once it has ended, on the thread that ran it; and of
  // each one admitted, on the listening thread.
  using CallEnded = std::function<void(const ServedCall& call)>;
  using CallAdmitted = std::function<void(const ServedCall& call)>;

  CallServer(const ServeSettings& settings, std::optional<CallKey> key, FiguresText figuresText,
             CallAdmitted callAdmitted, CallEnded callEnded);
  ~CallServer();
  CallServer(const CallServer&) = delete;
  CallServer& operator=(const CallServer&) = delete;

  // Binds the listening socket; false with the reason in `problem`.
  bool open(std::string* problem);
  // The address it listens on, once open.
  Endpoint local() const { return mLocal; }
  // Answers hellos and runs calls until `stop`; then ends every call.
  void run(const StopSignal& stop);

  ServeCounters counters() const;

 private:
  class Call;

  void takeDatagram(const uint8_t* data, size_t size, const Endpoint& from);
  void takeHello(const HelloBody& hello, size_t size, const Endpoint& from);
  void admit(const HelloBody& hello, const Endpoint& from);
  void answer(const std::vector<uint8_t>& bytes, const Endpoint& to);
  void reap(bool all);
  // Whether the call ended while its cookie may still be valid: a copy of
  // its hello must not start it again. REQUIRES: mMutex held.
  bool endedRecently(uint64_t callId, int64_t nowNs);

  const ServeSettings mSettings;
  CallAuthenticator mAuth;
  CookieJar mCookies;
  FiguresText mFiguresText;
  CallAdmitted mCallAdmitted;
  CallEnded mCallEnded;
  int mFd = -1;
  Endpoint mLocal;

  mutable std::mutex mMutex;  // Guards what follows.
  std::list<std::unique_ptr<Call>> mCalls;
  ServeCounters mCounts;
  // Calls that ended, with when, for as long as a cookie lives; at most
  // kMaxEndedCalls, the oldest forgotten first.
  std::deque<std::pair<int64_t, uint64_t>> mEndedCalls;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_SERVER_H
