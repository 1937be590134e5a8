// SPDX-License-Identifier: Apache-2.0
#include "session/call_server.h"

#include "session/call_link.h"
#include "session/call_rtcp.h"
#include "session/clock.h"
#include "session/probe_socket.h"
#include "session/rtp_sender.h"
#include "session/socket_param.h"
#include "stats/loss_at_ends.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

namespace rtp_probe {
namespace {

using std::chrono::milliseconds;

// Answers calls on one listening socket and runs each on a thread and a connected socket of its
// own. A hello without a valid cookie gets at most a cookie back; one that returns it reaches
// admit(), which checks the limits and starts a Call. The Call sends media, watches its client,
// exchanges figures after the end and adds itself to the counters, and the listening loop then
// joins it in reap(). The server's mMutex guards the calls and counters, a call's own mMutex its
// record; where both are held, the server's is taken first.
constexpr int kPollMs = 100;
constexpr int kReceiveBatch = 64;
constexpr size_t kListenBuffer = 4096;
constexpr double kRtcpIntervalSeconds = 0.5;
constexpr int64_t kMsNs = 1000000;
// A cookie is good for its 16-second slot and the one after.
constexpr int64_t kCookieLifeNs = 32000 * kMsNs;
constexpr size_t kMaxEndedCalls = 4096;
// A client that has sent nothing for this long is gone: its media stops
// within a tenth of a second more.
constexpr int64_t kSilenceNs = 2000 * kMsNs;
constexpr int64_t kWatchNs = 100 * kMsNs;
// Beyond what the client asked for, the longest a call's media runs.
constexpr double kGraceSeconds = 10;
constexpr double kMaxCallSeconds = 86400;
// The client's last packets may lag behind its end by the path's jitter.
constexpr milliseconds kDrainAfterEnd(250);
constexpr milliseconds kFiguresResend(250);
constexpr milliseconds kFiguresTimeout(3000);

// The client as the library names the senders of its datagrams: a client
// that reached a dual-stack socket over IPv4 as IPv4, so that RTCP from it
// is taken as its own.
Endpoint asLibraryNamesIt(const Endpoint& client) {
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (client.family != AF_INET6 || memcmp(client.address, kMappedPrefix, 12) != 0) return client;
  Endpoint v4;
  v4.family = AF_INET;
  // A mapped address keeps the IPv4 one in the last 4 of its 16 bytes.
  memcpy(v4.address, client.address + 12, 4);
  v4.port = client.port;
  return v4;
}

// Adds a finished call's receive figures to the server's totals, so that they outlive the Call.
// Evicted streams add their counts but no lateness.
void addDeparted(const ReceiveSummary& summary, DepartedStreams* departed) {
  const auto add = [departed](const StreamCounts& counts) {
    departed->received += counts.received;
    departed->lost += counts.lost;
    departed->duplicated += counts.duplicated;
    departed->reordered += counts.reordered;
  };
  for (const StreamReport& stream : summary.streams) {
    add(stream.counts);
    const LatenessFigures& lateness = stream.quality.lateness;
    for (size_t i = 0; i < lateness.delays.count && i < departed->late.size(); ++i) {
      departed->late[i] += lateness.late[i];
    }
  }
  add(summary.evicted);
}

}  // namespace

const char* servedResultName(ServedResult result) {
  switch (result) {
    case ServedResult::kUnacked:
      return "unacked";
    case ServedResult::kSilent:
      return "silent";
    case ServedResult::kInterrupted:
      return "interrupted";
    case ServedResult::kOk:
      break;
  }
  return "ok";
}

class CallServer::Call {
 public:
  // The silence clock starts here, so a client has its full 2 s before its first message. Client,
  // profile and cap do not change after this, which is why isCall(), sendRateMbps() and
  // sendAccept() read them without the lock.
  Call(CallServer& server, const HelloBody& hello, const Endpoint& client,
       const CallProfile& profile, uint32_t cappedKbps, android::sp<SocketWrapper> wrapper, int fd)
      : mServer(server),
        mHello(hello),
        mFd(fd),
        mLink(std::move(wrapper), server.mSettings.receive, server.mAuth),
        mRtcp(mLink, asLibraryNamesIt(client), kRtcpIntervalSeconds),
        mLastHeardNs(monotonicNs()) {
    mRecord.client = client;
    mRecord.callId = hello.callId;
    mRecord.profile = profile;
    mRecord.direction = hello.direction;
    mRecord.cappedKbps = cappedKbps;
  }

  // The order matters: the thread must be gone before the members it uses, and the link must stop
  // calling in before mRtcp goes, which is declared after mLink and so destroyed first.
  ~Call() {
    stop(false);
    if (mThread.joinable()) mThread.join();
    mLink.stop();
  }

  void start() {
    // Reception starts before the thread that sends the first accept, so the client's reply to it
    // finds the handler in place.
    mLink.start([this](const CallMessage& message, int64_t) { take(message); });
    mThread = std::thread(&Call::run, this);
  }

  // Ends the media at once; `interrupted` when the server itself stops.
  void stop(bool interrupted) {
    if (interrupted) mInterrupted.store(true);
    // Two wake-ups: mStop ends the media or the sleep in its place, the condition ends the wait
    // for the acknowledgement. With `interrupted` false that wait goes on to its own bound.
    mStop.request();
    mExchange.notify_all();
  }

  bool done() const { return mDone.load(); }
  int fd() const { return mFd; }
  bool isCall(const Endpoint& client, uint64_t callId) const {
    return callId == mHello.callId && sameEndpoint(client, mRecord.client);
  }
  double sendRateMbps() const {
    return mHello.direction == CallDirection::kUp ? 0 : mRecord.profile.megabitsPerSecond;
  }
  void sendAccept() {
    AcceptBody accept;
    accept.callId = mHello.callId;
    accept.cappedKbps = mRecord.cappedKbps;
    mLink.send(CallMessageType::kAccept, encodeAccept(accept));
  }

  // Only the copy gets the receiver's current figures; mRecord.upstream is left for the end of the
  // call.
  ServedCall snapshot() {
    std::lock_guard<std::mutex> lock(mMutex);
    ServedCall call = mRecord;
    call.upstream = mLink.receiver().summary(false);
    return call;
  }

 private:
  void take(const CallMessage& message) {
    const std::optional<uint64_t> callId = callIdOf(message);
    // The clock moves only past this check, so neither media nor a message for another call keeps
    // this one from counting as silent.
    if (!callId || *callId != mHello.callId) return;
    mLastHeardNs.store(monotonicNs());
    switch (message.type) {
      case CallMessageType::kHello:
        // A repeated hello can mean that the accept was lost, so it is sent again.
        sendAccept();
        return;
      case CallMessageType::kPing:
        mLink.send(CallMessageType::kPong, message.body);
        return;
      case CallMessageType::kEnd: {
        std::lock_guard<std::mutex> lock(mMutex);
        // The first end counts and later copies change nothing, so the figures rest on one client
        // count.
        if (!mEnd) mEnd = decodeEnd(message.body);
        break;
      }
      case CallMessageType::kAck: {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mAck) mAck = decodeAck(message.body);
        break;
      }
      default:
        return;
    }
    mExchange.notify_all();
  }

  bool ended() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEnd.has_value();
  }

  // Ends the media on the client's end, its silence or the server's stop.
  int64_t watch(int64_t nowNs) {
    if (ended() || mInterrupted.load()) {
      mStop.request();
    } else if (nowNs - mLastHeardNs.load() > kSilenceNs) {
      mSilent.store(true);
      mStop.request();
    }
    return nowNs + kWatchNs;
  }

  void run() {
    sendAccept();
    // A 10 s call gets 20 s. The client's end normally comes first; this bound is for when it does
    // not.
    const double seconds = std::min(kMaxCallSeconds, mHello.durationMs / 1000.0 + kGraceSeconds);
    const SendPlan plan = callPlanOf(mRecord.profile, seconds);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRecord.serverSsrc = plan.ssrc;
    }
    const int64_t startNs = monotonicNs();
    RtpSender sender(mLink.wrapper(), plan, startNs);
    PeriodicJobs jobs;
    jobs.add(startNs + kWatchNs, [this](int64_t nowNs) { return watch(nowNs); });
    if (sendRateMbps() > 0) mRtcp.startSending(plan, sender, jobs);
    if (mHello.direction != CallDirection::kDown) mRtcp.startReceiving(jobs);
    SendResult sent;
    if (sendRateMbps() > 0) {
      sendCallMedia(sender, mRecord.profile, plan, mStop, jobs, &sent);
    } else {
      // There is nothing to send, but the jobs still have to run: the watch on the client and the
      // RTCP of the receiving side.
      jobs.sleepUntil(startNs + plan.durationNs, mStop);
    }
    // The client's side has ended by now: no wait for its answer.
    mRtcp.finish(mStop);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRecord.rtcp = mRtcp.sendingSummary();
    }
    // The last match wins, so an end that arrived makes even a silent call exchange figures. The
    // default covers the server's stop and also a call whose time ran out with the client still
    // heard but no end.
    ServedResult result = ServedResult::kInterrupted;
    if (mSilent.load()) result = ServedResult::kSilent;
    if (ended() && !mInterrupted.load()) result = exchangeFigures(plan, sent);
    finish(result, sent, startNs);
  }

  // REQUIRES: mEnd is set, which run() has checked through ended().
  ServedCall figuresOf(const SendPlan& plan, const SendResult& sent) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecord.clientSsrc = mEnd->ssrc;
    mRecord.clientSent = mEnd->sent;
    mRecord.serverSent = sent.sent;
    mRecord.serverSsrc = plan.ssrc;
    mRecord.upstream = mLink.receiver().summary(true);
    // Packets lost before the first or after the last one received leave no gap in the sequence
    // numbers; only the client's own count shows them. With 500 sent and 498 received without a
    // gap, 2 were lost at the ends.
    if (mHello.direction != CallDirection::kDown) {
      addLossAtEnds({{mEnd->ssrc, static_cast<uint32_t>(mEnd->sent)}}, &mRecord.upstream);
    }
    mRecord.upstreamIpdv = mLink.receiver().delayVariation().summary();
    return mRecord;
  }

  // The figures until the client acknowledges them, within a bound.
  ServedResult exchangeFigures(const SendPlan& plan, const SendResult& sent) {
    std::this_thread::sleep_for(kDrainAfterEnd);
    const ServedCall call = figuresOf(plan, sent);
    FiguresBody figures;
    figures.callId = mHello.callId;
    figures.ssrc = plan.ssrc;
    figures.sent = sent.sent;
    // The callback runs on this call's thread without a lock, possibly at the same time as another
    // call's. The text is made once, so every copy sent says the same.
    figures.figures = mServer.mFiguresText(call);
    const std::vector<uint8_t> body = encodeFigures(figures);
    const auto deadline = std::chrono::steady_clock::now() + kFiguresTimeout;
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mAck && !mInterrupted.load() && std::chrono::steady_clock::now() < deadline) {
      // Unlocked while sending, so that the receive thread can store the acknowledgement. A copy
      // every 250 ms for 3 s makes about 12 when none comes back.
      lock.unlock();
      mLink.send(CallMessageType::kFigures, body);
      lock.lock();
      mExchange.wait_until(lock,
                           std::min(deadline, std::chrono::steady_clock::now() + kFiguresResend),
                           [&] { return mAck.has_value() || mInterrupted.load(); });
    }
    mRecord.downstream = mAck;
    return mAck ? ServedResult::kOk : ServedResult::kUnacked;
  }

  void finish(ServedResult result, const SendResult& sent, int64_t startNs) {
    // Reception ends first, so that the figures read below no longer move.
    mLink.stop();
    ServedCall call;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRecord.result = result;
      mRecord.serverSent = sent.sent;
      mRecord.durationSeconds = static_cast<double>(monotonicNs() - startNs) / 1e9;
      if (!mEnd) {
        mRecord.upstream = mLink.receiver().summary(true);
        mRecord.upstreamIpdv = mLink.receiver().delayVariation().summary();
      }
      call = mRecord;
    }
    // Neither lock is held, so the callback can ask for counters(), which still show this call as
    // active.
    mServer.mCallEnded(call);
    {
      std::lock_guard<std::mutex> lock(mServer.mMutex);
      addDeparted(call.upstream, &mServer.mCounts.departed);
      mServer.mEndedCalls.emplace_back(monotonicNs(), mHello.callId);
      if (mServer.mEndedCalls.size() > kMaxEndedCalls) mServer.mEndedCalls.pop_front();
      if (result == ServedResult::kOk) {
        ++mServer.mCounts.callsOk;
      } else {
        ++mServer.mCounts.callsEndedOtherwise;
      }
      // Floating-point sums may not cancel exactly; the floor keeps a tiny negative rate from
      // remaining.
      mServer.mCounts.activeRateMbps =
          std::max(0.0, mServer.mCounts.activeRateMbps - sendRateMbps());
      // Set under the same lock as the counters, so counters() sees the call as either active or
      // ended, not as both or neither. From here on reap() may join the thread.
      mDone.store(true);
    }
  }

  CallServer& mServer;
  const HelloBody mHello;
  const int mFd;  // Closed by the server once the link's object is gone.
  CallLink mLink;
  CallRtcp mRtcp;
  StopSignal mStop;
  std::atomic<int64_t> mLastHeardNs;
  std::atomic<bool> mSilent{false};
  std::atomic<bool> mInterrupted{false};
  std::atomic<bool> mDone{false};
  std::thread mThread;

  std::mutex mMutex;
  std::condition_variable mExchange;
  ServedCall mRecord;
  std::optional<EndBody> mEnd;
  std::optional<AckBody> mAck;
};

CallServer::CallServer(const ServeSettings& settings, std::optional<CallKey> key,
                       FiguresText figuresText, CallAdmitted callAdmitted, CallEnded callEnded)
    : mSettings(settings),
      mAuth(std::move(key)),
      mFiguresText(std::move(figuresText)),
      mCallAdmitted(std::move(callAdmitted)),
      mCallEnded(std::move(callEnded)) {}

CallServer::~CallServer() {
  reap(true);
  if (mFd >= 0) close(mFd);
}

bool CallServer::open(std::string* problem) {
  mFd = bindSharedUdpSocket(mSettings.local, std::nullopt, problem);
  if (mFd < 0) return false;
  const std::optional<Endpoint> bound = localEndpointOf(mFd);
  // When port 0 was asked for, the system picked one; admitted calls bind to this same address, so
  // the real port is read back.
  mLocal = bound ? *bound : mSettings.local;
  return true;
}

void CallServer::run(const StopSignal& stop) {
  std::vector<uint8_t> buffer(kListenBuffer);
  pollfd wait{mFd, POLLIN, 0};
  while (!stop.requested()) {
    if (poll(&wait, 1, kPollMs) > 0) {
      // The bound keeps a steady flow of datagrams from holding off reap() and the check for a
      // stop.
      for (int i = 0; i < kReceiveBatch; ++i) {
        sockaddr_storage from;
        socklen_t length = sizeof(from);
        // MSG_TRUNC makes the result the datagram's true length, so one that did not fit shows as
        // larger than the buffer and is dropped, not parsed cut short.
        const ssize_t size = recvfrom(mFd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&from), &length);
        if (size < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (static_cast<size_t>(size) > buffer.size()) {
          std::lock_guard<std::mutex> lock(mMutex);
          ++mCounts.ignored;
          continue;
        }
        takeDatagram(buffer.data(), static_cast<size_t>(size), endpointOf(from));
      }
    }
    reap(false);
  }
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // All are told to stop before the first is joined, so they wind down side by side.
    for (const std::unique_ptr<Call>& call : mCalls) call->stop(true);
  }
  reap(true);
}

void CallServer::takeDatagram(const uint8_t* data, size_t size, const Endpoint& from) {
  const std::optional<CallMessage> message = parseCallMessage(data, size);
  if (!message || message->type != CallMessageType::kHello) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCounts.ignored;
    return;
  }
  if (mAuth.check(*message, data, size) != CallCheck::kOk) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCounts.authFailed;
    return;
  }
  const std::optional<HelloBody> hello = decodeHello(message->body);
  if (!hello) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mCounts.ignored;
    return;
  }
  takeHello(*hello, size, from);
}

void CallServer::takeHello(const HelloBody& hello, size_t size, const Endpoint& from) {
  const int64_t nowNs = monotonicNs();
  // A returned cookie shows that the client receives at the address it sends from. Until then the
  // server keeps no call state for it.
  if (mCookies.valid(hello.cookie, from, hello.callId, nowNs)) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      // A late copy of the hello can arrive after the call is over with its cookie still valid;
      // without this check it would start the call again.
      if (endedRecently(hello.callId, nowNs)) {
        ++mCounts.ignored;
        return;
      }
      for (const std::unique_ptr<Call>& call : mCalls) {
        if (!call->isCall(from, hello.callId)) continue;
        call->sendAccept();
        return;
      }
    }
    // The lock is released and taken again inside admit(). No duplicate can slip in between, as
    // only the thread in run() admits calls.
    admit(hello, from);
    return;
  }
  CookieBody cookie;
  cookie.callId = hello.callId;
  cookie.cookie = mCookies.cookieFor(from, hello.callId, nowNs);
  const std::vector<uint8_t> bytes = mAuth.build(CallMessageType::kCookie, encodeCookie(cookie));
  std::lock_guard<std::mutex> lock(mMutex);
  // A hello shorter than a client pads it to is no client's: answering it
  // would let a forged source draw more than a small fraction of itself.
  if (size < kCallHelloSize || bytes.size() > size) {
    ++mCounts.ignored;
    return;
  }
  ++mCounts.cookiesSent;
  answer(bytes, from);
}

// REQUIRES: mMutex is held. finish() stamps its entries under that lock, so the oldest are in
// front and pruning stops at the first fresh one.
bool CallServer::endedRecently(uint64_t callId, int64_t nowNs) {
  while (!mEndedCalls.empty() && nowNs - mEndedCalls.front().first > kCookieLifeNs) {
    mEndedCalls.pop_front();
  }
  for (const auto& ended : mEndedCalls) {
    if (ended.second == callId) return true;
  }
  return false;
}

void CallServer::admit(const HelloBody& hello, const Endpoint& from) {
  CallProfile profile = callProfileOf(hello.profile, hello.bitrateKbps / 1000.0);
  const double rate = hello.direction == CallDirection::kUp ? 0 : profile.megabitsPerSecond;
  RefuseBody refusal;
  refusal.callId = hello.callId;
  uint32_t cappedKbps = 0;
  std::lock_guard<std::mutex> lock(mMutex);
  // With a limit of 10 Mbit/s and 8 in use, 2 are left: video at 2.5 is cut to 2 and the accept
  // says 2000 kbit/s. A call on which the server sends nothing has rate 0.
  const double left = mSettings.maxRateMbps - mCounts.activeRateMbps;
  if (mCalls.size() >= mSettings.maxCalls) {
    refusal.reason = RefuseReason::kBusy;
    refusal.limit = static_cast<uint32_t>(mSettings.maxCalls);
  } else if (rate > left && !(hello.profile == CallProfileKind::kVideo && left >= kMinVideoMbps)) {
    refusal.reason = RefuseReason::kRate;
    // The whole limit, not what is left of it.
    refusal.limit = static_cast<uint32_t>(mSettings.maxRateMbps * 1000);
  } else {
    if (rate > left) {
      // Only video can shrink to fit, and only down to kMinVideoMbps: callProfileOf() would raise
      // a lower rate to that minimum and overrun the limit.
      profile = callProfileOf(CallProfileKind::kVideo, left);
      cappedKbps = static_cast<uint32_t>(left * 1000);
    }
    std::string problem;
    // Bound to the listening address but connected to this client, so the system hands the
    // client's further datagrams to the call and not to the listening socket.
    const int fd = bindSharedUdpSocket(mLocal, from, &problem);
    if (fd < 0) return;
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    wrapper->setParam(adoptedSocketParam(mSettings.socket, fd, mLocal));
    mCalls.push_back(std::make_unique<Call>(*this, hello, from, profile, cappedKbps, wrapper, fd));
    mCounts.activeRateMbps += hello.direction == CallDirection::kUp ? 0 : profile.megabitsPerSecond;
    mCalls.back()->start();
    // Runs with mMutex held, so the callback must not call counters(), which would wait for the
    // same lock.
    mCallAdmitted(mCalls.back()->snapshot());
    return;
  }
  ++mCounts.callsRefused;
  answer(mAuth.build(CallMessageType::kRefuse, encodeRefuse(refusal)), from);
}

void CallServer::answer(const std::vector<uint8_t>& bytes, const Endpoint& to) {
  sendDatagram(mFd, bytes, to);
}

// Calls that ended are joined outside the lock: their last step takes it.
void CallServer::reap(bool all) {
  std::list<std::unique_ptr<Call>> ended;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mCalls.begin(); it != mCalls.end();) {
      if (all || (*it)->done()) {
        ended.push_back(std::move(*it));
        it = mCalls.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::unique_ptr<Call>& call : ended) {
    // Read before the Call goes. The socket is closed last, as the call's thread and link use it
    // until they are destroyed.
    const int fd = call->fd();
    call.reset();
    close(fd);
  }
}

ServeCounters CallServer::counters() const {
  std::lock_guard<std::mutex> lock(mMutex);
  ServeCounters counts = mCounts;
  for (const std::unique_ptr<Call>& call : mCalls) {
    // Its result is already in mCounts, so counting it here would show it twice.
    if (call->done()) continue;
    ++counts.callsActive;
    counts.active.push_back(call->snapshot());
  }
  return counts;
}

}  // namespace rtp_probe
