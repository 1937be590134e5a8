// SPDX-License-Identifier: Apache-2.0
#include "session/call_client.h"

#include "session/clock.h"
#include "session/probe_socket.h"
#include "session/rtp_sender.h"
#include "session/socket_param.h"
#include "stats/loss_at_ends.h"

#include <chrono>
#include <iostream>
#include <map>

namespace rtp_probe {
namespace {

using std::chrono::milliseconds;

// Bounds the wait for an answer to the hello and, separately, the wait for the figures after the
// end message.
constexpr milliseconds kAnswerTimeout(3000);
// With no answer at all, about 3000 / 500 = 6 hellos go out before the client gives up.
constexpr milliseconds kHelloResend(500);
constexpr milliseconds kEndResend(250);
constexpr int64_t kPingIntervalNs = 200 * 1000000LL;
// The server's last packets left before its figures: a little longer than
// the time they may lag behind them.
constexpr milliseconds kDrainAfterFigures(150);
// How long copies of the figures are still answered, for an acknowledgement
// that was lost.
constexpr milliseconds kLinger(600);
// The longest the linger loop sleeps before it looks again at the stop signal and its own
// deadline.
constexpr milliseconds kWaitSlice(10);
// Half RTCP's usual second: a call of a few seconds gets several reports,
// and the wait for the answer to the last one stays short.
constexpr double kRtcpIntervalSeconds = 0.5;

}  // namespace

// What the receive thread hands the main thread.
struct CallClient::Inbox {
  // Guards every field below: take() fills them on the receive thread while the main thread waits
  // on `arrived` and reads them.
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<CookieBody> cookie;
  std::optional<AcceptBody> accept;
  std::optional<RefuseBody> refusal;
  std::optional<FiguresBody> figures;
  // Counts the first copy too; endCall watches it for changes to notice repeats.
  uint64_t figuresCopies = 0;
  LatencyHistogram rtt;
  uint64_t pongs = 0;
};

CallClient::CallClient(const CallRequest& request, std::optional<CallKey> key)
    : mRequest(request),
      mAuth(std::move(key)),
      mCallId(randomCallId()),
      mInbox(std::make_unique<Inbox>()) {}

// The link exists only once setUp has got as far as making it. After a finished run it has been
// stopped already, so stop() must bear a second call. mRtcp was built on *mLink and is therefore
// released while the link still exists.
CallClient::~CallClient() {
  if (mLink) mLink->stop();
  mRtcp.reset();
}

// Runs the phases in a fixed order: socket and link, hello, media, end. A failed setUp returns at
// once, as there is no link to stop or to ask for its refused messages.
CallOutcome CallClient::run(const StopSignal& stop, const JobsHook& hook) {
  CallOutcome outcome;
  outcome.profile = callProfileOf(mRequest.profile, mRequest.videoMbps);
  // Only kDown keeps the client from sending and only kUp from receiving; any other direction does
  // both.
  outcome.sends = mRequest.direction != CallDirection::kDown;
  outcome.receives = mRequest.direction != CallDirection::kUp;
  if (!setUp(&outcome)) return outcome;
  if (!askForCall(stop, &outcome)) {
    mLink->stop();
    outcome.refusedMessages = mLink->refused();
    return outcome;
  }
  carryMedia(stop, hook, &outcome);
  endCall(stop, &outcome);
  mLink->stop();
  {
    std::lock_guard<std::mutex> lock(mInbox->mutex);
    outcome.rtt = mInbox->rtt;
    outcome.pongs = mInbox->pongs;
  }
  // The pings' median round trip goes into the delay of the voice estimate.
  if (const std::optional<LatencySummary> rtt = outcome.rtt.summary()) {
    // Must follow endCall, which assigns the whole downstream summary and would overwrite the
    // round trip. Without a single measured pong the summary is empty and the ratings stay as they
    // were.
    outcome.downstream.roundTripMs = rtt->p50Ms;
    rateStreams(&outcome.downstream);
  }
  outcome.pings = mPingSequence;
  outcome.refusedMessages = mLink->refused();
  return outcome;
}

bool CallClient::setUp(CallOutcome* outcome) {
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  // Without --local the port is 0 and the system picks one, which is why the bound endpoint is
  // read back from the socket below.
  const Endpoint local =
      mRequest.local ? *mRequest.local : wildcardEndpoint(mRequest.server.family, 0);
  wrapper->setParam(createdSocketParam(mRequest.socket, local, mRequest.server));
  Sock_param inForce;
  wrapper->getParam(&inForce);
  if (inForce.sockfd < 0) {
    std::cerr << "rtp-probe: the library could not set up a socket towards "
              << formatEndpoint(mRequest.server) << " (see its log)\n";
    return false;
  }
  if (const std::optional<Endpoint> bound = localEndpointOf(inForce.sockfd)) {
    outcome->local = formatEndpoint(*bound);
  }
  mLink = std::make_unique<CallLink>(wrapper, mRequest.receive, mAuth);
  if (mRequest.log != nullptr) mLink->receiver().logPacketsTo(mRequest.log);
  mRtcp = std::make_unique<CallRtcp>(*mLink, mRequest.server, kRtcpIntervalSeconds);
  // Started last, so that the packet log and RTCP are in place before the receive thread can
  // deliver anything.
  mLink->start([this](const CallMessage& message, int64_t) { take(message); });
  return true;
}

// Runs on the receive thread. A message without a call id, or with another call's, is dropped
// before the lock is taken.
void CallClient::take(const CallMessage& message) {
  const std::optional<uint64_t> callId = callIdOf(message);
  if (!callId || *callId != mCallId) return;
  std::lock_guard<std::mutex> lock(mInbox->mutex);
  switch (message.type) {
    case CallMessageType::kCookie:
      if (!mInbox->cookie) mInbox->cookie = decodeCookie(message.body);
      break;
    case CallMessageType::kAccept:
      // Accept and refusal exclude each other: whichever is stored first stands, and a later
      // contrary answer is ignored.
      if (!mInbox->accept && !mInbox->refusal) mInbox->accept = decodeAccept(message.body);
      break;
    case CallMessageType::kRefuse:
      if (!mInbox->accept && !mInbox->refusal) mInbox->refusal = decodeRefuse(message.body);
      break;
    case CallMessageType::kPong:
      if (const std::optional<PingBody> pong = decodePing(message.body)) {
        // Both times come from this host's monotonic clock, so the server's clock does not matter:
        // sent at 5,000 ms and back at 5,042 ms gives 42 ms. A negative result is dropped, and a
        // pong counts only when the histogram took its value.
        const int64_t rttNs = monotonicNs() - pong->sentNs;
        if (rttNs >= 0 && mInbox->rtt.add(rttNs)) ++mInbox->pongs;
      }
      break;
    case CallMessageType::kFigures:
      // The first figures are kept, but each copy is counted, since a repeat tells endCall to
      // acknowledge again.
      if (!mInbox->figures) mInbox->figures = decodeFigures(message.body);
      ++mInbox->figuresCopies;
      break;
    default:
      return;
  }
  mInbox->arrived.notify_all();
}

// Hello until the cookie, hello with the cookie until an answer, all within
// kAnswerTimeout of the first.
bool CallClient::askForCall(const StopSignal& stop, CallOutcome* outcome) {
  HelloBody hello;
  hello.callId = mCallId;
  hello.profile = mRequest.profile;
  hello.direction = mRequest.direction;
  // Seconds become whole milliseconds and Mbps whole kbps, any fraction cut off: 2.5 s is sent as
  // 2500, 1.5 Mbps as 1500.
  hello.durationMs = static_cast<uint32_t>(mRequest.durationSeconds * 1000);
  hello.bitrateKbps = static_cast<uint32_t>(mRequest.videoMbps * 1000);
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  std::unique_lock<std::mutex> lock(mInbox->mutex);
  while (!stop.requested() && std::chrono::steady_clock::now() < deadline) {
    // A cookie that comes while this hello is on its way ends the wait.
    const bool hadCookie = mInbox->cookie.has_value();
    if (hadCookie) hello.cookie = mInbox->cookie->cookie;
    // The lock is let go around the send so that take() can store an answer meanwhile; nothing is
    // missed, as the wait tests its condition before it sleeps.
    lock.unlock();
    mLink->send(CallMessageType::kHello, encodeHello(hello), kCallHelloSize);
    lock.lock();
    mInbox->arrived.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + kHelloResend), [&] {
          // The cookie ends the wait only if this hello went without one. Were hadCookie not
          // tested, the stored cookie would end every later wait at once and hellos would go out
          // without a pause.
          return mInbox->accept || mInbox->refusal || (!hadCookie && mInbox->cookie) ||
                 stop.requested();
        });
    if (mInbox->refusal) {
      outcome->result = CallResult::kRefused;
      outcome->refusal = mInbox->refusal;
      return false;
    }
    if (mInbox->accept) {
      outcome->cappedKbps = mInbox->accept->cappedKbps;
      return true;
    }
  }
  // Reached with neither accept nor refusal, so either a stop or the deadline ended the loop.
  outcome->result = stop.requested() ? CallResult::kInterrupted : CallResult::kNoAnswer;
  return false;
}

int64_t CallClient::sendPing(int64_t nowNs) {
  PingBody ping;
  ping.callId = mCallId;
  ping.sequence = mPingSequence++;
  // Read afresh rather than taken from nowNs, so that a delay before the job runs does not count
  // as round trip. nowNs only sets the next due time, which the job returns.
  ping.sentNs = monotonicNs();
  mLink->send(CallMessageType::kPing, encodePing(ping));
  return nowNs + kPingIntervalNs;
}

void CallClient::carryMedia(const StopSignal& stop, const JobsHook& hook, CallOutcome* outcome) {
  outcome->plan = callPlanOf(outcome->profile, mRequest.durationSeconds);
  RtpSender sender(mLink->wrapper(), outcome->plan, monotonicNs());
  // Lets sentNow() show the running count to jobs the hook adds. It points into the caller's
  // outcome, so it is cleared once sending is over.
  mSending = &outcome->sent;
  PeriodicJobs jobs;
  jobs.add(monotonicNs(), [this](int64_t nowNs) { return sendPing(nowNs); });
  if (hook) hook(jobs, *this);
  if (outcome->sends) mRtcp->startSending(outcome->plan, sender, jobs);
  if (outcome->receives) mRtcp->startReceiving(jobs);
  if (outcome->sends) {
    sendCallMedia(sender, outcome->profile, outcome->plan, stop, jobs, &outcome->sent);
  } else {
    // A call that only receives still lasts the planned time, counted from the sender's start,
    // while the pings and reports run as jobs.
    jobs.sleepUntil(sender.startNs() + outcome->plan.durationNs, stop);
  }
  mSending = nullptr;
  // The server still runs its side: it answers the last report at once.
  mRtcp->finish(stop);
  outcome->rtcp = mRtcp->sendingSummary();
}

void CallClient::endCall(const StopSignal& stop, CallOutcome* outcome) {
  // An interrupted call sends no end message and waits for no figures; it reports just what
  // arrived here, and `upstream` stays empty.
  if (stop.requested()) {
    outcome->result = CallResult::kInterrupted;
    outcome->downstream = mLink->receiver().summary(true);
    outcome->downstreamIpdv = mLink->receiver().delayVariation().summary();
    return;
  }
  EndBody end;
  end.callId = mCallId;
  end.ssrc = outcome->plan.ssrc;
  end.sent = outcome->sent.sent;
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  std::unique_lock<std::mutex> lock(mInbox->mutex);
  // The end message is repeated every 250 ms until figures come, about 12 times at most within the
  // 3 s.
  while (!mInbox->figures && std::chrono::steady_clock::now() < deadline) {
    lock.unlock();
    mLink->send(CallMessageType::kEnd, encodeEnd(end));
    lock.lock();
    mInbox->arrived.wait_until(lock,
                               std::min(deadline, std::chrono::steady_clock::now() + kEndResend),
                               [&] { return mInbox->figures.has_value(); });
  }
  outcome->upstream = mInbox->figures;
  lock.unlock();

  // The downstream summary is taken only after this pause, so that media still on its way is not
  // counted as lost.
  if (outcome->upstream) stop.sleepFor(kDrainAfterFigures);
  outcome->downstream = mLink->receiver().summary(true);
  outcome->downstreamIpdv = mLink->receiver().delayVariation().summary();
  if (!outcome->upstream) {
    outcome->result = CallResult::kEndUnanswered;
    return;
  }
  if (outcome->receives) {
    // Gaps in sequence numbers show only losses between packets that arrived. The server's own
    // count reveals the rest: if it sent 1000 and the last 10 never came, no gap shows them. This
    // must precede the acknowledgement, which carries the corrected loss.
    addLossAtEnds({{outcome->upstream->ssrc, static_cast<uint32_t>(outcome->upstream->sent)}},
                  &outcome->downstream);
  }
  outcome->result = CallResult::kDone;
  AckBody ack;
  ack.callId = mCallId;
  ack.received = outcome->downstream.received;
  ack.lost = outcome->downstream.lost;
  mLink->send(CallMessageType::kAck, encodeAck(ack));
  // Every copy of the figures that still comes says the acknowledgement was lost.
  lock.lock();
  // Copies that came during the drain are covered by the acknowledgement just sent, so only later
  // ones count as repeats.
  uint64_t answered = mInbox->figuresCopies;
  const auto lingerEnd = std::chrono::steady_clock::now() + kLinger;
  while (!stop.requested() && std::chrono::steady_clock::now() < lingerEnd) {
    mInbox->arrived.wait_for(lock, kWaitSlice);
    // Woken by the time slice or by another message, such as a pong. Several copies that came
    // since the last look get one acknowledgement together.
    if (mInbox->figuresCopies == answered) continue;
    answered = mInbox->figuresCopies;
    lock.unlock();
    mLink->send(CallMessageType::kAck, encodeAck(ack));
    lock.lock();
  }
}

// Needs the link, so it may be called only once setUp has succeeded, as from the hook's jobs. It
// leaves the latency figures out, which the final summary includes.
ReceiveSummary CallClient::downstreamNow() const { return mLink->receiver().summary(false); }

ReceiveSummary CallClient::downstreamInterval() { return mLink->receiver().intervalSummary(); }

// Outside carryMedia's sending phase there is nothing to point at, and the result is all zeros.
SendResult CallClient::sentNow() const { return mSending != nullptr ? *mSending : SendResult(); }

}  // namespace rtp_probe
