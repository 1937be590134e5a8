// SPDX-License-Identifier: Apache-2.0
#include "testkit/udp_relay.h"

#include "relay_socket.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace quorin {
namespace testkit {
namespace {

constexpr size_t kLargestDatagram = 65536;
// Datagrams taken from one socket before the other one and the release of
// held datagrams get their turn.
constexpr int kReceiveBatch = 64;
// The default of 50 us would add that much to every release.
constexpr unsigned long kTimerSlackNs = 1000;
constexpr int kPairAttempts = 64;
constexpr int64_t kNsPerUs = 1000;
constexpr int64_t kNsPerSecond = 1000000000;

int64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

size_t lane(RelayDirection direction) { return direction == RelayDirection::kForward ? 0 : 1; }

struct Held {
  int64_t releaseNs = 0;
  uint64_t order = 0;  // arrival order: equal release times leave in it
  RelayDirection direction = RelayDirection::kForward;
  uint64_t index = 0;
  bool duplicate = false;
  std::chrono::microseconds delay{0};
  std::vector<uint8_t> bytes;
};

// For the heap functions, which keep the greatest element first.
bool releasedLater(const Held& a, const Held& b) {
  if (a.releaseNs != b.releaseNs) return a.releaseNs > b.releaseNs;
  return a.order > b.order;
}

bool transmit(int fd, const std::vector<uint8_t>& bytes, const SocketAddress* to) {
  const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                              to != nullptr ? to->get() : nullptr, to != nullptr ? to->length : 0);
  return sent == static_cast<ssize_t>(bytes.size());
}

}  // namespace

struct UdpRelay::State {
  explicit State(const RelayConfig& relayConfig);

  void run();
  bool timeToNextRelease(timespec* timeout) const;
  bool receiveBatch(RelayDirection direction);
  void accept(RelayDirection direction, size_t size, const SocketAddress& from, int64_t nowNs);
  bool releaseDue(int64_t nowNs);
  void send(const Held& item);
  void finish();

  TruthRecorder& truthOf(RelayDirection direction) { return truths[lane(direction)]; }
  int socketOf(RelayDirection direction) const {
    return direction == RelayDirection::kForward ? front.get() : back.get();
  }

  const RelayConfig config;
  const SocketAddress listenAddress;
  const SocketAddress targetAddress;
  DirectionPlanner planners[2];
  UniqueFd front;
  UniqueFd back;
  UniqueFd wake;
  SocketAddress boundListen;
  std::thread thread;

  // Touched by the relay's thread only, until it has been joined.
  std::vector<uint8_t> scratch;
  std::vector<Held> held;  // a heap by release time
  size_t heldBytes = 0;
  uint64_t nextOrder = 0;
  uint64_t nextIndex[2] = {0, 0};
  std::optional<SocketAddress> latestSource;

  mutable std::mutex mutex;
  mutable std::condition_variable progress;
  TruthRecorder truths[2];
  bool stopped = false;
};

UdpRelay::State::State(const RelayConfig& relayConfig)
    : config(relayConfig),
      listenAddress(loopbackAddress(relayConfig.listen)),
      targetAddress(loopbackAddress(relayConfig.target)),
      planners{DirectionPlanner(relayConfig.forward, relayConfig.seed, RelayDirection::kForward),
               DirectionPlanner(relayConfig.reverse, relayConfig.seed, RelayDirection::kReverse)},
      scratch(kLargestDatagram),
      truths{TruthRecorder(relayConfig.recordCap), TruthRecorder(relayConfig.recordCap)} {
  if (relayConfig.target.port == 0) throw std::invalid_argument("relay: target port 0");
  front = openInNamespace(config.frontNetns,
                          [&] { return openFrontSocket(listenAddress, config.socketBufferBytes); });
  back = openInNamespace(config.backNetns,
                         [&] { return openBackSocket(targetAddress, config.socketBufferBytes); });
  wake = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  boundListen = boundAddress(front.get());
  for (RelayDirection direction : {RelayDirection::kForward, RelayDirection::kReverse}) {
    truthOf(direction).setPlannedBursts(planners[lane(direction)].bursts());
  }
}

void UdpRelay::State::run() {
  pthread_setname_np(pthread_self(), "udp-relay");
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
  pollfd waitSet[3] = {{wake.get(), POLLIN, 0}, {front.get(), POLLIN, 0}, {back.get(), POLLIN, 0}};
  for (;;) {
    timespec timeout{};
    const bool timed = timeToNextRelease(&timeout);
    if (ppoll(waitSet, 3, timed ? &timeout : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waitSet[0].revents != 0) return;
    bool changed = false;
    // An error (a refused send of the back socket) is read off by the next
    // receive; left there it would wake every poll.
    if (waitSet[1].revents != 0) changed |= receiveBatch(RelayDirection::kForward);
    if (waitSet[2].revents != 0) changed |= receiveBatch(RelayDirection::kReverse);
    changed |= releaseDue(monotonicNs());
    if (changed) progress.notify_all();
  }
}

// False when nothing is held: then only a datagram or stop() is waited for.
bool UdpRelay::State::timeToNextRelease(timespec* timeout) const {
  if (held.empty()) return false;
  const int64_t waitNs = std::max<int64_t>(0, held.front().releaseNs - monotonicNs());
  timeout->tv_sec = static_cast<time_t>(waitNs / kNsPerSecond);
  timeout->tv_nsec = static_cast<long>(waitNs % kNsPerSecond);
  return true;
}

bool UdpRelay::State::receiveBatch(RelayDirection direction) {
  bool any = false;
  for (int i = 0; i < kReceiveBatch; ++i) {
    SocketAddress from;
    from.length = sizeof(from.storage);
    const ssize_t size = recvfrom(socketOf(direction), scratch.data(), scratch.size(), MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from.storage), &from.length);
    if (size < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      break;
    }
    const int64_t nowNs = monotonicNs();
    accept(direction, static_cast<size_t>(size), from, nowNs);
    // A datagram due now leaves before the next one is read.
    releaseDue(nowNs);
    any = true;
  }
  return any;
}

void UdpRelay::State::accept(RelayDirection direction, size_t size, const SocketAddress& from,
                             int64_t nowNs) {
  TruthRecorder& truth = truthOf(direction);
  if (direction == RelayDirection::kForward) {
    // Answers go to the latest source: it must be one the relay may send to.
    if (!isLoopback(from.storage)) {
      std::lock_guard<std::mutex> lock(mutex);
      truth.refusedSource();
      return;
    }
    latestSource = from;
  }
  const uint64_t index = nextIndex[lane(direction)]++;
  const std::optional<uint16_t> sequence = rtpSequenceOf(scratch.data(), size);
  const RelayDecision decision = planners[lane(direction)].decide(index, sequence);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (decision.drop) {
      truth.dropped(index, sequence);
      return;
    }
    truth.passed();
    if (size > config.heldBytesCap - std::min(heldBytes, config.heldBytesCap)) {
      ++truth.ownLoss().queueOverflow;
      return;
    }
  }
  Held item;
  item.releaseNs = nowNs + decision.delay.count() * kNsPerUs;
  item.order = nextOrder++;
  item.direction = direction;
  item.index = index;
  item.duplicate = decision.duplicate;
  item.delay = decision.delay;
  item.bytes.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(size));
  heldBytes += size;
  held.push_back(std::move(item));
  std::push_heap(held.begin(), held.end(), releasedLater);
}

bool UdpRelay::State::releaseDue(int64_t nowNs) {
  bool any = false;
  while (!held.empty() && held.front().releaseNs <= nowNs) {
    std::pop_heap(held.begin(), held.end(), releasedLater);
    Held item = std::move(held.back());
    held.pop_back();
    heldBytes -= item.bytes.size();
    send(item);
    any = true;
  }
  return any;
}

void UdpRelay::State::send(const Held& item) {
  // Read afresh: a batch of releases takes a while to send.
  const int64_t sentNs = monotonicNs();
  const bool forward = item.direction == RelayDirection::kForward;
  const SocketAddress* to = forward || !latestSource ? nullptr : &*latestSource;
  const int fd = forward ? back.get() : front.get();
  const bool routable = forward || to != nullptr;
  const bool sent = routable && transmit(fd, item.bytes, to);
  const bool copied = sent && item.duplicate && transmit(fd, item.bytes, to);
  const auto lateness = std::chrono::microseconds((sentNs - item.releaseNs) / kNsPerUs);

  std::lock_guard<std::mutex> lock(mutex);
  TruthRecorder& truth = truthOf(item.direction);
  if (!routable) {
    ++truth.ownLoss().unroutable;
  } else if (!sent) {
    ++truth.ownLoss().sendErrors;
  } else {
    truth.sent(item.index, item.delay, lateness);
    if (copied) truth.duplicated();
  }
}

// After the thread has been joined: what was still held never went out.
void UdpRelay::State::finish() {
  std::lock_guard<std::mutex> lock(mutex);
  for (const Held& item : held) ++truthOf(item.direction).ownLoss().pendingAtStop;
  held.clear();
  heldBytes = 0;
  for (RelayDirection direction : {RelayDirection::kForward, RelayDirection::kReverse}) {
    truthOf(direction).ownLoss().kernelDrops = kernelDropsOf(socketOf(direction));
  }
  front.reset();
  back.reset();
  wake.reset();
  stopped = true;
}

UdpRelay::UdpRelay(const RelayConfig& config) : mState(std::make_unique<State>(config)) {
  mState->thread = std::thread(&State::run, mState.get());
}

UdpRelay::~UdpRelay() { stop(); }

uint16_t UdpRelay::port() const { return portOf(mState->boundListen.storage); }

std::string UdpRelay::listenText() const { return formatEndpoint(mState->boundListen.storage); }

std::string UdpRelay::targetText() const { return formatEndpoint(mState->targetAddress.storage); }

const std::vector<IndexRange>& UdpRelay::plannedBursts(RelayDirection direction) const {
  return mState->planners[lane(direction)].bursts();
}

bool UdpRelay::waitUntilSettled(RelayDirection direction, uint64_t count,
                                std::chrono::milliseconds timeout) const {
  State& state = *mState;
  std::unique_lock<std::mutex> lock(state.mutex);
  const auto settled = [&] { return state.truths[lane(direction)].counters().settled() >= count; };
  state.progress.wait_for(lock, timeout, [&] { return state.stopped || settled(); });
  return settled();
}

void UdpRelay::stop() {
  State& state = *mState;
  if (!state.thread.joinable()) return;
  const uint64_t one = 1;
  // An eventfd takes a write of 1 at once; only a signal can interrupt it.
  while (write(state.wake.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  state.thread.join();
  state.finish();
  state.progress.notify_all();
}

RelayTruth UdpRelay::truth() const {
  const State& state = *mState;
  std::lock_guard<std::mutex> lock(state.mutex);
  RelayTruth truth{state.truths[0].snapshot(), state.truths[1].snapshot()};
  if (!state.stopped) {
    truth.forward.ownLoss.kernelDrops = kernelDropsOf(state.front.get());
    truth.reverse.ownLoss.kernelDrops = kernelDropsOf(state.back.get());
  }
  return truth;
}

UdpRelayPair makeRelayPair(const RelayConfig& rtp, RelayConfig rtcp) {
  if (rtp.target.port == 0 || rtp.target.port == UINT16_MAX || rtp.listen.port == UINT16_MAX) {
    throw std::invalid_argument("relay pair: RTCP needs the port above the RTP port");
  }
  rtcp.listen.host = rtp.listen.host;
  rtcp.target = {rtp.target.host, static_cast<uint16_t>(rtp.target.port + 1)};
  UdpRelayPair pair;
  for (int attempt = 0; attempt < kPairAttempts && !pair.rtcp; ++attempt) {
    pair.rtp = std::make_unique<UdpRelay>(rtp);
    if (pair.rtp->port() == UINT16_MAX) continue;
    rtcp.listen.port = static_cast<uint16_t>(pair.rtp->port() + 1);
    try {
      pair.rtcp = std::make_unique<UdpRelay>(rtcp);
    } catch (const std::system_error& error) {
      // A chosen port is the caller's to free; an ephemeral one is tried again.
      if (rtp.listen.port != 0 || error.code() != std::errc::address_in_use) throw;
    }
  }
  if (!pair.rtcp) {
    throw std::system_error(EADDRINUSE, std::generic_category(), "relay pair: no free ports");
  }
  return pair;
}

}  // namespace testkit
}  // namespace quorin
