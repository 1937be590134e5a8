// SPDX-License-Identifier: Apache-2.0
// The seeded loopback relay that measuring tools are checked against: what it
// records must be what a receiver behind it sees, datagram for datagram, over
// real sockets.
#include "testkit/udp_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/udp_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifdef UDP_RELAY_PATH
#include <nlohmann/json.hpp>
#endif

extern char** environ;

namespace quorin {
namespace test {
namespace {

using testkit::IndexRange;
using testkit::RelayConfig;
using testkit::RelayDirection;
using testkit::RelayTruth;
using testkit::UdpRelay;
using namespace std::chrono_literals;

constexpr size_t kHeaderBytes = 12;
constexpr size_t kDatagramBytes = kHeaderBytes + 16;  // then the index and the send time
constexpr int kBufferBytes = 8 << 20;
constexpr auto kSettleTimeout = 10s;
constexpr uint64_t kSendWindow = 500;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An RTP packet (version 2, payload type 96) of sequence seqBase + index,
// carrying its index and the time it was sent.
std::vector<uint8_t> streamDatagram(uint64_t index, uint16_t seqBase) {
  std::vector<uint8_t> bytes(kDatagramBytes, 0);
  const auto sequence = static_cast<uint16_t>(seqBase + index);
  bytes[0] = 0x80;
  bytes[1] = 96;
  bytes[2] = static_cast<uint8_t>(sequence >> 8);
  bytes[3] = static_cast<uint8_t>(sequence & 0xFF);
  const int64_t sentNs = nowNs();
  memcpy(&bytes[kHeaderBytes], &index, sizeof(index));
  memcpy(&bytes[kHeaderBytes + 8], &sentNs, sizeof(sentNs));
  return bytes;
}

struct Arrival {
  uint64_t index;
  int64_t transitNs;  // from before the send to the moment it was read
};

void enlargeReceiveBuffer(int fd) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kBufferBytes, sizeof(kBufferBytes)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBufferBytes, sizeof(kBufferBytes));
  }
}

// The receiver behind the relay: a thread reads every datagram as it comes,
// so that its transit is measured when it arrives, not when the test looks.
class Sink {
 public:
  explicit Sink(Family family = Family::kV4) : mPeer(family) {
    enlargeReceiveBuffer(mPeer.fd());
    mThread = std::thread([this] { readUntilStopped(); });
  }
  ~Sink() { stopReading(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  uint16_t port() const { return mPeer.port(); }

  bool waitForCount(size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mArrivals.size() >= count) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Once the relay has settled every datagram they are all queued here: the
  // rest is read without waiting, so that an extra one is seen too.
  std::vector<Arrival> finish() {
    stopReading();
    while (std::optional<Datagram> datagram = mPeer.receive(0ms)) record(*datagram);
    return mArrivals;
  }

 private:
  void readUntilStopped() {
    while (!mStop.load()) {
      if (std::optional<Datagram> datagram = mPeer.receive(5ms)) record(*datagram);
    }
  }

  void record(const Datagram& datagram) {
    const int64_t arrivedNs = nowNs();
    Arrival arrival{UINT64_MAX, 0};
    if (datagram.bytes.size() == kDatagramBytes) {
      int64_t sentNs = 0;
      memcpy(&arrival.index, &datagram.bytes[kHeaderBytes], sizeof(arrival.index));
      memcpy(&sentNs, &datagram.bytes[kHeaderBytes + 8], sizeof(sentNs));
      arrival.transitNs = arrivedNs - sentNs;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mArrivals.push_back(arrival);
  }

  void stopReading() {
    mStop.store(true);
    if (mThread.joinable()) mThread.join();
  }

  UdpPeer mPeer;
  std::atomic<bool> mStop{false};
  std::mutex mMutex;
  std::vector<Arrival> mArrivals;
  std::thread mThread;
};

// Sends `count` datagrams to the relay, `spacing` apart, never more than a
// window ahead of what it has settled, so that no buffer on the way overflows
// on a loaded machine.
void sendStream(UdpRelay& relay, uint64_t count, uint16_t seqBase = 0,
                std::chrono::microseconds spacing = 0us) {
  UdpPeer sender(Family::kV4);
  for (uint64_t index = 0; index < count; ++index) {
    if (index >= kSendWindow && index % kSendWindow == 0) {
      ASSERT_TRUE(
          relay.waitUntilSettled(RelayDirection::kForward, index - kSendWindow, kSettleTimeout));
    }
    ASSERT_EQ(static_cast<long>(kDatagramBytes),
              sender.sendTo(relay.port(), streamDatagram(index, seqBase)));
    if (spacing.count() > 0) std::this_thread::sleep_for(spacing);
  }
}

std::vector<uint64_t> indicesOf(const std::vector<Arrival>& arrivals) {
  std::vector<uint64_t> indices;
  indices.reserve(arrivals.size());
  for (const Arrival& arrival : arrivals) indices.push_back(arrival.index);
  return indices;
}

std::vector<uint64_t> droppedIndicesOf(const testkit::DirectionTruth& truth) {
  std::vector<uint64_t> indices;
  for (const testkit::DroppedDatagram& dropped : truth.droppedDatagrams) {
    indices.push_back(dropped.index);
  }
  return indices;
}

// The indices below `count` that never arrived, whatever their order.
std::vector<uint64_t> missingIndices(const std::vector<Arrival>& arrivals, uint64_t count) {
  std::set<uint64_t> seen;
  for (const Arrival& arrival : arrivals) seen.insert(arrival.index);
  std::vector<uint64_t> missing;
  for (uint64_t index = 0; index < count; ++index) {
    if (seen.count(index) == 0) missing.push_back(index);
  }
  return missing;
}

std::vector<IndexRange> runsOf(const std::vector<uint64_t>& sortedIndices) {
  std::vector<IndexRange> runs;
  for (uint64_t index : sortedIndices) {
    if (!runs.empty() && runs.back().start + runs.back().length == index) {
      ++runs.back().length;
    } else {
      runs.push_back({index, 1});
    }
  }
  return runs;
}

// Arrivals below the highest index seen before them.
uint64_t lateArrivals(const std::vector<Arrival>& arrivals) {
  uint64_t late = 0;
  uint64_t highest = 0;
  bool any = false;
  for (const Arrival& arrival : arrivals) {
    if (any && arrival.index < highest) {
      ++late;
    } else {
      highest = arrival.index;
      any = true;
    }
  }
  return late;
}

bool waitForTruth(const UdpRelay& relay, const std::function<bool(const RelayTruth&)>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleTimeout;
  while (!holds(relay.truth())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

RelayConfig configTowards(uint16_t port) {
  RelayConfig config;
  config.target.port = port;
  return config;
}

std::vector<uint64_t> rangeOf(uint64_t first, uint64_t count) {
  std::vector<uint64_t> indices;
  for (uint64_t index = first; index < first + count; ++index) indices.push_back(index);
  return indices;
}

struct PlanCase {
  const char* name;
  uint64_t count;
  uint16_t seqBase;
  std::function<void(testkit::DirectionPlan&)> plan;
  std::vector<uint64_t> dropped;
  std::vector<uint64_t> duplicated;
};

const std::vector<PlanCase>& planCases() {
  static const std::vector<PlanCase> cases = {
      {"first, one inside and the last by index",
       100,
       0,
       [](auto& plan) {
         plan.dropIndices = {99, 0, 50};
       },
       {0, 50, 99},
       {}},
      {"an outage by range",
       100,
       0,
       [](auto& plan) {
         plan.dropRanges = {{10, 30}};
       },
       rangeOf(10, 30),
       {}},
      {"the last of 100 by dropping from it on",
       100,
       0,
       [](auto& plan) { plan.dropFrom = 99; },
       {99},
       {}},
      {"sequence numbers across the wrap",
       20,
       65530,
       [](auto& plan) {
         plan.dropSequences = {65535, 0, 1};
       },
       {5, 6, 7},
       {}},
      {"rules overlapping drop each datagram once",
       40,
       0,
       [](auto& plan) {
         plan.dropIndices = {12, 15, 30};
         plan.dropRanges = {{10, 5}, {14, 3}};
         plan.dropFrom = 30;
       },
       {10, 11, 12, 13, 14, 15, 16, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39},
       {}},
      {"duplicates, but not of a dropped datagram",
       20,
       0,
       [](auto& plan) {
         plan.duplicateIndices = {3, 7, 9};
         plan.dropIndices = {9};
       },
       {9},
       {3, 7}},
      {"an outage of 3,000 among 5,000",
       5000,
       0,
       [](auto& plan) {
         plan.dropRanges = {{1000, 3000}};
       },
       rangeOf(1000, 3000),
       {}},
  };
  return cases;
}

TEST(UdpRelayTest, DropsAndDuplicatesExactlyThePlannedDatagramsAndRecordsThem) {
  for (const PlanCase& row : planCases()) {
    SCOPED_TRACE(row.name);
    Sink sink;
    RelayConfig config = configTowards(sink.port());
    row.plan(config.forward);
    UdpRelay relay(config);
    sendStream(relay, row.count, row.seqBase);
    ASSERT_TRUE(relay.waitUntilSettled(RelayDirection::kForward, row.count, kSettleTimeout));
    const std::vector<Arrival> arrivals = sink.finish();
    relay.stop();
    const testkit::DirectionTruth truth = relay.truth().forward;

    std::vector<uint64_t> expected;
    for (uint64_t index = 0; index < row.count; ++index) {
      if (std::binary_search(row.dropped.begin(), row.dropped.end(), index)) continue;
      expected.push_back(index);
      if (std::count(row.duplicated.begin(), row.duplicated.end(), index)) {
        expected.push_back(index);
      }
    }
    EXPECT_EQ(expected, indicesOf(arrivals));
    EXPECT_EQ(row.dropped, droppedIndicesOf(truth));
    for (const testkit::DroppedDatagram& dropped : truth.droppedDatagrams) {
      EXPECT_EQ(static_cast<uint16_t>(row.seqBase + dropped.index), dropped.sequence);
    }
    EXPECT_EQ(runsOf(row.dropped), truth.dropRuns);
    EXPECT_EQ(row.count, truth.received);
    EXPECT_EQ(row.count - row.dropped.size(), truth.forwarded);
    EXPECT_EQ(row.duplicated.size(), truth.duplicated);
    EXPECT_EQ(0u, truth.reordered);
    EXPECT_EQ(0u, truth.ownLoss.total());
  }
}

TEST(UdpRelayTest, SeededBurstsAreExactlyTheLossRunsAReceiverSees) {
  constexpr uint64_t kCount = 800;
  Sink sink;
  RelayConfig config = configTowards(sink.port());
  config.seed = 7;
  config.forward.bursts = {6, 2, 9, 10, 20, 60};
  UdpRelay relay(config);
  const std::vector<IndexRange> planned = relay.plannedBursts(RelayDirection::kForward);
  sendStream(relay, kCount);
  ASSERT_TRUE(relay.waitUntilSettled(RelayDirection::kForward, kCount, kSettleTimeout));
  const std::vector<Arrival> arrivals = sink.finish();
  relay.stop();
  const testkit::DirectionTruth truth = relay.truth().forward;

  ASSERT_EQ(6u, planned.size());
  uint64_t passedFrom = 10;
  for (const IndexRange& burst : planned) {
    EXPECT_GE(burst.length, 2u);
    EXPECT_LE(burst.length, 9u);
    EXPECT_GE(burst.start - passedFrom, 20u);
    EXPECT_LE(burst.start - passedFrom, 60u);
    passedFrom = burst.start + burst.length;
  }
  EXPECT_EQ(planned, truth.plannedBursts);
  EXPECT_EQ(planned, truth.dropRuns);
  EXPECT_EQ(runsOf(missingIndices(arrivals, kCount)), truth.dropRuns);
  uint64_t longest = 0;
  for (const IndexRange& burst : planned) longest = std::max(longest, burst.length);
  EXPECT_EQ(longest, truth.longestDropRun);
  EXPECT_EQ(0u, truth.ownLoss.total());
}

TEST(UdpRelayTest, ASeedRepeatsItsLossesAndAnotherSeedMovesThem) {
  constexpr uint64_t kCount = 1000;
  const auto run = [](uint64_t seed) {
    Sink sink;
    RelayConfig config = configTowards(sink.port());
    config.seed = seed;
    config.forward.lossProbability = 0.03;
    config.forward.bursts = {4, 3, 12, 0, 30, 120};
    UdpRelay relay(config);
    sendStream(relay, kCount);
    EXPECT_TRUE(relay.waitUntilSettled(RelayDirection::kForward, kCount, kSettleTimeout));
    const std::vector<Arrival> arrivals = sink.finish();
    relay.stop();
    testkit::DirectionTruth truth = relay.truth().forward;
    EXPECT_EQ(missingIndices(arrivals, kCount), droppedIndicesOf(truth));
    EXPECT_EQ(runsOf(droppedIndicesOf(truth)), truth.dropRuns);
    EXPECT_EQ(0u, truth.ownLoss.total());
    return truth;
  };
  const testkit::DirectionTruth first = run(11);
  const testkit::DirectionTruth again = run(11);
  const testkit::DirectionTruth other = run(12);

  EXPECT_EQ(droppedIndicesOf(first), droppedIndicesOf(again));
  EXPECT_EQ(first.dropRuns, again.dropRuns);
  EXPECT_EQ(first.plannedBursts, again.plannedBursts);
  EXPECT_NE(droppedIndicesOf(first), droppedIndicesOf(other));
  EXPECT_NE(first.plannedBursts, other.plannedBursts);
  // The bursts alone would be at least 12 drops; 3% of 1000 adds about 30.
  EXPECT_GT(first.dropped, first.plannedBursts.size() * 3 + 10);
}

struct DelayCase {
  std::chrono::milliseconds delay;
  std::chrono::milliseconds jitter;
};

TEST(UdpRelayTest, EveryDatagramIsHeldWithinItsDelayAndJitterReorders) {
  constexpr uint64_t kCount = 300;
  // What the receiving side's scheduling may add beyond the relay's own
  // lateness, which the relay measures itself: on a loaded machine under a
  // sanitizer tens of milliseconds. The bound catches a relay that holds a
  // datagram far past its plan, not the precision of its timer.
  constexpr auto kSlack = 200ms;
  for (const DelayCase row : {DelayCase{25ms, 0ms}, DelayCase{10ms, 30ms}}) {
    SCOPED_TRACE(std::to_string(row.delay.count()) + " ms + 0.." +
                 std::to_string(row.jitter.count()) + " ms");
    Sink sink;
    RelayConfig config = configTowards(sink.port());
    config.forward.delay = row.delay;
    config.forward.jitter = row.jitter;
    UdpRelay relay(config);
    sendStream(relay, kCount, 0, 500us);
    ASSERT_TRUE(sink.waitForCount(kCount, kSettleTimeout));
    const std::vector<Arrival> arrivals = sink.finish();
    relay.stop();
    const testkit::DirectionTruth truth = relay.truth().forward;

    ASSERT_EQ(kCount, arrivals.size());
    const auto [fastest, slowest] = std::minmax_element(
        arrivals.begin(), arrivals.end(),
        [](const Arrival& a, const Arrival& b) { return a.transitNs < b.transitNs; });
    EXPECT_GE(fastest->transitNs, std::chrono::nanoseconds(row.delay).count());
    EXPECT_LE(
        slowest->transitNs,
        std::chrono::nanoseconds(row.delay + row.jitter + truth.maxLateness + kSlack).count());
    EXPECT_GE(truth.minDelay, row.delay);
    EXPECT_LE(truth.maxDelay, row.delay + row.jitter);
    EXPECT_EQ(lateArrivals(arrivals), truth.reordered);
    if (row.jitter.count() == 0) {
      EXPECT_EQ(truth.minDelay, truth.maxDelay);
      EXPECT_EQ(0u, truth.reordered);
    } else {
      // 300 uniform draws leave no half of the jitter's span unused.
      EXPECT_GE(truth.maxDelay - truth.minDelay, row.jitter / 2);
      EXPECT_GT(truth.reordered, 0u);
    }
    EXPECT_EQ(0u, truth.ownLoss.total());
  }
}

struct ReceivedFrom {
  std::vector<uint8_t> bytes;
  sockaddr_storage from{};
  socklen_t length = 0;
};

std::optional<ReceivedFrom> receiveFrom(int fd, std::chrono::milliseconds timeout) {
  pollfd waitSet{fd, POLLIN, 0};
  if (poll(&waitSet, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  ReceivedFrom received;
  received.bytes.resize(65536);
  received.length = sizeof(received.from);
  const ssize_t size = recvfrom(fd, received.bytes.data(), received.bytes.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&received.from), &received.length);
  if (size < 0) return std::nullopt;
  received.bytes.resize(static_cast<size_t>(size));
  return received;
}

struct RouteCase {
  const char* name;
  const char* listenHost;
  const char* targetHost;
  Family senderFamily;
  Family sinkFamily;
};

const RouteCase kRouteCases[] = {
    {"IPv4", "127.0.0.1", "127.0.0.1", Family::kV4, Family::kV4},
    {"IPv6", "::1", "::1", Family::kV6, Family::kV6},
    {"IPv4-mapped front", "::ffff:127.0.0.1", "127.0.0.1", Family::kV4, Family::kV4},
    {"IPv4-mapped target", "127.0.0.1", "::ffff:127.0.0.1", Family::kV4, Family::kV4},
    {"IPv6 front, IPv4 target", "::1", "127.0.0.1", Family::kV6, Family::kV4},
};

// The sink answers each datagram at the address it came from, which is the
// relay's back socket; the answers reach whoever sent to the front last.
TEST(UdpRelayTest, AnswersGoBackToTheLatestSourceOverEveryRoute) {
  for (const RouteCase& row : kRouteCases) {
    SCOPED_TRACE(row.name);
    UdpPeer sink(row.sinkFamily);
    RelayConfig config;
    config.listen.host = row.listenHost;
    config.target = {row.targetHost, sink.port()};
    config.reverse.dropIndices = {1};
    UdpRelay relay(config);
    UdpPeer first(row.senderFamily);
    UdpPeer second(row.senderFamily);
    const auto answerOne = [&](UdpPeer& sender, uint8_t mark) {
      const std::vector<uint8_t> request{mark};
      ASSERT_EQ(1, sender.sendTo(relay.port(), request));
      std::optional<ReceivedFrom> got = receiveFrom(sink.fd(), 2000ms);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(request, got->bytes);
      ASSERT_EQ(
          1, sendto(sink.fd(), &mark, 1, 0, reinterpret_cast<sockaddr*>(&got->from), got->length));
      // An answer leaves towards whoever sent to the front last when it
      // leaves: the next sender waits for it.
      ASSERT_TRUE(relay.waitUntilSettled(RelayDirection::kReverse, mark, kSettleTimeout));
    };

    answerOne(first, 1);
    answerOne(first, 2);  // its answer is the reverse plan's index 1
    answerOne(second, 3);
    std::optional<ReceivedFrom> toFirst = receiveFrom(first.fd(), 2000ms);
    std::optional<ReceivedFrom> toSecond = receiveFrom(second.fd(), 2000ms);
    ASSERT_TRUE(toFirst && toSecond);
    EXPECT_EQ(std::vector<uint8_t>{1}, toFirst->bytes);
    EXPECT_EQ(std::vector<uint8_t>{3}, toSecond->bytes);
    EXPECT_EQ(relay.port(), testkit::portOf(toFirst->from));
    EXPECT_FALSE(receiveFrom(first.fd(), 50ms).has_value());
    relay.stop();
    const RelayTruth truth = relay.truth();
    EXPECT_EQ(3u, truth.forward.forwarded);
    EXPECT_EQ(3u, truth.reverse.received);
    EXPECT_EQ(std::vector<uint64_t>{1}, droppedIndicesOf(truth.reverse));
    EXPECT_EQ(-1, truth.reverse.droppedDatagrams.at(0).sequence);  // one byte is no RTP
    EXPECT_EQ(0u, truth.forward.ownLoss.total() + truth.reverse.ownLoss.total());
  }
}

// The back socket is connected to the target: a stranger that learnt its
// address cannot slip datagrams into the return path.
TEST(UdpRelayTest, TheBackSocketTakesAnswersFromTheTargetOnly) {
  UdpPeer sink(Family::kV4);
  UdpRelay relay(configTowards(sink.port()));
  UdpPeer sender(Family::kV4);
  ASSERT_EQ(1, sender.sendTo(relay.port(), "a", 1));
  std::optional<ReceivedFrom> got = receiveFrom(sink.fd(), 2000ms);
  ASSERT_TRUE(got.has_value());
  const auto* back = reinterpret_cast<const sockaddr*>(&got->from);
  UdpPeer stranger(Family::kV4);
  ASSERT_EQ(1, sendto(stranger.fd(), "x", 1, 0, back, got->length));
  ASSERT_EQ(1, sendto(sink.fd(), "b", 1, 0, back, got->length));
  ASSERT_TRUE(relay.waitUntilSettled(RelayDirection::kReverse, 1, kSettleTimeout));
  std::optional<Datagram> answer = sender.receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(std::vector<uint8_t>{'b'}, answer->bytes);
  EXPECT_FALSE(sender.receive(50ms).has_value());
  relay.stop();
  EXPECT_EQ(1u, relay.truth().reverse.received);
}

TEST(UdpRelayTest, ReleasesNothingAfterStopAndCountsWhatItHeld) {
  Sink sink;
  RelayConfig config = configTowards(sink.port());
  config.forward.delay = 300ms;
  const testkit::ProcessResources before;
  {
    UdpRelay relay(config);
    sendStream(relay, 10);
    ASSERT_TRUE(waitForTruth(relay, [](const RelayTruth& t) { return t.forward.received == 10; }));
    relay.stop();
    relay.stop();
    EXPECT_EQ(10u, relay.truth().forward.ownLoss.pendingAtStop);
    EXPECT_EQ(0u, relay.truth().forward.forwarded);
    EXPECT_EQ(before.descriptors, openDescriptorCount());
    EXPECT_EQ(before.threads, threadCount());
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(sink.finish().empty());
}

TEST(UdpRelayTest, KeepsItsListsUpToTheCapAndCountsTheRest) {
  Sink sink;
  RelayConfig config = configTowards(sink.port());
  config.recordCap = 3;
  config.forward.dropIndices = {1, 3, 5, 7, 9};
  config.forward.dropRanges = {{20, 6}};
  UdpRelay relay(config);
  sendStream(relay, 30);
  ASSERT_TRUE(relay.waitUntilSettled(RelayDirection::kForward, 30, kSettleTimeout));
  relay.stop();
  const testkit::DirectionTruth truth = relay.truth().forward;
  EXPECT_EQ(11u, truth.dropped);
  EXPECT_EQ((std::vector<uint64_t>{1, 3, 5}), droppedIndicesOf(truth));
  EXPECT_EQ(8u, truth.unrecordedDrops);
  EXPECT_EQ((std::vector<IndexRange>{{1, 1}, {3, 1}, {5, 1}}), truth.dropRuns);
  EXPECT_EQ(3u, truth.unrecordedRuns);
  EXPECT_EQ(6u, truth.longestDropRun);
}

// A flood into a receive buffer far too small for it: what the kernel dropped
// is reported apart from the plan, and the two add up to what was sent.
TEST(UdpRelayTest, ReportsTheKernelDropsOfItsOwnSocket) {
  constexpr uint64_t kCount = 20000;
  Sink sink;
  RelayConfig config = configTowards(sink.port());
  config.socketBufferBytes = 4096;
  config.forward.dropIndices = {0};
  UdpRelay relay(config);
  UdpPeer sender(Family::kV4);
  for (uint64_t index = 0; index < kCount; ++index) {
    ASSERT_EQ(static_cast<long>(kDatagramBytes),
              sender.sendTo(relay.port(), streamDatagram(index, 0)));
  }
  EXPECT_TRUE(waitForTruth(relay, [&](const RelayTruth& t) {
    return t.forward.received + t.forward.ownLoss.kernelDrops == kCount;
  }));
  relay.stop();
  const testkit::DirectionTruth truth = relay.truth().forward;
  EXPECT_GT(truth.ownLoss.kernelDrops, 0u);
  EXPECT_EQ(kCount, truth.received + truth.ownLoss.kernelDrops);
  EXPECT_EQ(1u, truth.dropped);
}

struct RefusalCase {
  const char* name;
  std::function<void(RelayConfig&)> change;
};

const std::vector<RefusalCase>& refusalCases() {
  static const std::vector<RefusalCase> cases = {
      {"listen on any IPv4 address", [](auto& c) { c.listen.host = "0.0.0.0"; }},
      {"listen on any IPv6 address", [](auto& c) { c.listen.host = "::"; }},
      {"listen on a private address", [](auto& c) { c.listen.host = "10.0.0.1"; }},
      {"target a documentation address", [](auto& c) { c.target.host = "192.0.2.1"; }},
      {"target a mapped non-loopback address", [](auto& c) { c.target.host = "::ffff:10.0.0.1"; }},
      {"target a link-local IPv6 address", [](auto& c) { c.target.host = "fe80::1"; }},
      {"target a global IPv6 address", [](auto& c) { c.target.host = "2001:db8::1"; }},
      {"a name instead of an address", [](auto& c) { c.target.host = "localhost"; }},
      {"target port 0", [](auto& c) { c.target.port = 0; }},
      {"a loss probability above 1", [](auto& c) { c.forward.lossProbability = 1.5; }},
      {"an empty drop range",
       [](auto& c) {
         c.reverse.dropRanges = {{5, 0}};
       }},
      {"a range past the last index",
       [](auto& c) {
         c.forward.dropRanges = {{UINT64_MAX, 2}};
       }},
      {"bursts of at least 5 and at most 2",
       [](auto& c) {
         c.forward.bursts = {3, 5, 2};
       }},
      {"bursts with no gap between them", [](auto& c) { c.forward.bursts = {3, 2, 2, 0, 0, 0}; }},
      {"a delay above a minute", [](auto& c) { c.forward.delay = std::chrono::minutes(2); }},
  };
  return cases;
}

TEST(UdpRelayTest, RefusesAnythingOffLoopbackAndPlansItCannotFollow) {
  UdpPeer sink(Family::kV4);
  const testkit::ProcessResources before;
  for (const RefusalCase& row : refusalCases()) {
    SCOPED_TRACE(row.name);
    RelayConfig config = configTowards(sink.port());
    row.change(config);
    EXPECT_THROW(UdpRelay relay(config), std::invalid_argument);
  }
  EXPECT_EQ(before.descriptors, openDescriptorCount());
  EXPECT_EQ(before.threads, threadCount());
}

class BoundSocket {
 public:
  // An IPv4 loopback socket on `port` (0: any); fd() is -1 when it is taken.
  explicit BoundSocket(uint16_t port) : mFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(mFd);
      mFd = -1;
    }
  }
  ~BoundSocket() {
    if (mFd >= 0) close(mFd);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  int fd() const { return mFd; }
  uint16_t port() const { return localPortOf(mFd); }

 private:
  int mFd;
};

TEST(UdpRelayTest, APairRelaysRtcpOnThePortsAboveWithItsOwnPlan) {
  // An RTP receiver and its RTCP port above it.
  std::unique_ptr<BoundSocket> rtpSink;
  std::unique_ptr<BoundSocket> rtcpSink;
  for (int attempt = 0; attempt < 64 && !rtcpSink; ++attempt) {
    rtpSink = std::make_unique<BoundSocket>(0);
    if (rtpSink->port() == UINT16_MAX) continue;
    rtcpSink = std::make_unique<BoundSocket>(rtpSink->port() + 1);
    if (rtcpSink->fd() < 0) rtcpSink.reset();
  }
  ASSERT_TRUE(rtcpSink) << "no two adjacent free ports";
  RelayConfig rtcp;
  rtcp.forward.dropIndices = {0};
  testkit::UdpRelayPair pair = testkit::makeRelayPair(configTowards(rtpSink->port()), rtcp);
  EXPECT_EQ(pair.rtp->port() + 1, pair.rtcp->port());

  UdpPeer sender(Family::kV4);
  for (uint8_t mark : {1, 2}) {
    ASSERT_EQ(1, sender.sendTo(pair.rtp->port(), &mark, 1));
    ASSERT_EQ(1, sender.sendTo(pair.rtcp->port(), &mark, 1));
  }
  std::optional<ReceivedFrom> rtpFirst = receiveFrom(rtpSink->fd(), 2000ms);
  std::optional<ReceivedFrom> rtcpFirst = receiveFrom(rtcpSink->fd(), 2000ms);
  ASSERT_TRUE(rtpFirst && rtcpFirst);
  EXPECT_EQ(std::vector<uint8_t>{1}, rtpFirst->bytes);
  EXPECT_EQ(std::vector<uint8_t>{2}, rtcpFirst->bytes);
}

#ifdef UDP_RELAY_PATH

// udp-relay as a child process, its standard output and error read through
// pipes; killed when the test ends early.
class RelayCommand {
 public:
  explicit RelayCommand(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), UDP_RELAY_PATH);
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
      close(outPipe[0]);
      close(outPipe[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& word : arguments) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    mPipes[0] = outPipe[0];
    mPipes[1] = errPipe[0];
  }
  ~RelayCommand() {
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
    for (int fd : mPipes) {
      if (fd >= 0) close(fd);
    }
  }
  RelayCommand(const RelayCommand&) = delete;
  RelayCommand& operator=(const RelayCommand&) = delete;

  const std::string& out() const { return mText[0]; }
  const std::string& err() const { return mText[1]; }

  // Reads until standard error holds `text`; false on timeout or exit.
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (err().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !pump(10)) return false;
    }
    return true;
  }

  void signal(int number) { kill(mPid, number); }

  // Reads to the end and returns the exit status; -1 when killed after `timeout`.
  int finish(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline && pump(10)) {
    }
    if (mPid <= 0) return -1;
    if (mPipes[0] >= 0 || mPipes[1] >= 0) kill(mPid, SIGKILL);
    int status = 0;
    waitpid(mPid, &status, 0);
    mPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // False once both pipes have closed.
  bool pump(int waitMs) {
    pollfd waitSet[2] = {{mPipes[0], POLLIN, 0}, {mPipes[1], POLLIN, 0}};
    if (mPipes[0] < 0 && mPipes[1] < 0) return false;
    if (poll(waitSet, 2, waitMs) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (waitSet[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = read(mPipes[i], chunk, sizeof(chunk));
      if (got > 0) {
        mText[i].append(chunk, static_cast<size_t>(got));
      } else {
        close(mPipes[i]);
        mPipes[i] = -1;
      }
    }
    return true;
  }

  pid_t mPid = -1;
  int mPipes[2] = {-1, -1};
  std::string mText[2];
};

// The port of "listening on 127.0.0.1:P," in its first line.
uint16_t announcedPort(const std::string& err) {
  const std::string marker = "listening on 127.0.0.1:";
  const size_t at = err.find(marker);
  if (at == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoul(err.substr(at + marker.size())));
}

TEST(UdpRelayCommandTest, RelaysWithItsPlanUntilInterruptedAndPrintsWhatItDid) {
  Sink sink;
  RelayCommand relay({"--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + std::to_string(sink.port()),
                      "--seed", "5", "--drop-index", "0,4", "--drop-range", "10:3", "--drop-from",
                      "18", "--duplicate-index", "2", "--delay-ms", "1.5", "--rtcp"});
  ASSERT_TRUE(relay.waitForError("forwarding to", 10s)) << relay.err();
  const uint16_t port = announcedPort(relay.err());
  ASSERT_NE(0, port) << relay.err();
  UdpPeer sender(Family::kV4);
  for (uint64_t index = 0; index < 20; ++index) {
    ASSERT_EQ(static_cast<long>(kDatagramBytes), sender.sendTo(port, streamDatagram(index, 100)));
  }
  // 13 pass, one of them twice.
  ASSERT_TRUE(sink.waitForCount(14, kSettleTimeout));
  relay.signal(SIGINT);
  ASSERT_EQ(0, relay.finish(kSettleTimeout)) << relay.err();
  EXPECT_EQ(14u, sink.finish().size());

  const nlohmann::json summary = nlohmann::json::parse(relay.out());
  const nlohmann::json& forward = summary.at("forward");
  EXPECT_EQ(5u, summary.at("seed"));
  EXPECT_EQ("127.0.0.1:" + std::to_string(port), summary.at("listen"));
  EXPECT_EQ(20u, forward.at("received"));
  EXPECT_EQ(13u, forward.at("forwarded"));
  EXPECT_EQ(1u, forward.at("duplicated"));
  EXPECT_EQ((std::vector<uint64_t>{0, 4, 10, 11, 12, 18, 19}), forward.at("dropped_indices"));
  EXPECT_EQ((std::vector<uint64_t>{100, 104, 110, 111, 112, 118, 119}),
            forward.at("dropped_sequences"));
  EXPECT_EQ(nlohmann::json::parse("[[0,1],[4,1],[10,3],[18,2]]"), forward.at("drop_runs"));
  EXPECT_EQ(3u, forward.at("longest_drop_run"));
  EXPECT_DOUBLE_EQ(1.5, forward.at("delay_ms").at("min").get<double>());
  EXPECT_EQ(0u, forward.at("own_loss").at("total"));
  EXPECT_EQ(0u, summary.at("reverse").at("received"));
  // --rtcp adds a relay of the ports above.
  const nlohmann::json& rtcp = summary.at("rtcp");
  EXPECT_EQ("127.0.0.1:" + std::to_string(port + 1), rtcp.at("listen"));
  EXPECT_EQ("127.0.0.1:" + std::to_string(sink.port() + 1), rtcp.at("to"));
  EXPECT_EQ(0u, rtcp.at("forward").at("received"));
}

struct UsageCase {
  std::vector<std::string> arguments;
  const char* problem;
};

TEST(UdpRelayCommandTest, RefusesAMistakeWithOneLineAndStatus2) {
  const std::vector<std::string> good = {"--listen", "127.0.0.1:0", "--to", "127.0.0.1:9"};
  const UsageCase cases[] = {
      {{"--listen", "127.0.0.1:0", "--to", "10.0.0.1:9"}, "\"10.0.0.1\" is not a loopback address"},
      {{"--listen", "[::1:0", "--to", "127.0.0.1:9"}, "expected [ADDRESS]:PORT"},
      {{"--listen", "127.0.0.1:0", "--to", "127.0.0.1:0"}, "--to: port 0"},
      {{"--listen", "127.0.0.1:0", "--to", "127.0.0.1:70000"}, "port above 65535"},
      {{"--drop-index", "-1"}, "--drop-index: not a count"},
      {{"--drop-range", "5"}, "--drop-range: expected A:B"},
      {{"--drop-seq", "65536"}, "--drop-seq: \"65536\" is above 65535"},
      {{"--loss", "101"}, "--loss: outside 0..100 %"},
      {{"--bursts", "3:5-2"}, "burst lengths must satisfy 1 <= min <= max"},
      {{"--jitter-ms", "-1"}, "--jitter-ms: outside 0..60000 ms"},
      {{"--duration", "0"}, "--duration: must be above 0"},
  };
  for (const UsageCase& row : cases) {
    std::vector<std::string> arguments = row.arguments;
    if (arguments.front() != "--listen")
      arguments.insert(arguments.begin(), good.begin(), good.end());
    SCOPED_TRACE(arguments.back());
    RelayCommand relay(arguments);
    EXPECT_EQ(2, relay.finish(kSettleTimeout));
    EXPECT_THAT(relay.err(), testing::StartsWith("udp-relay: "));
    EXPECT_THAT(relay.err(), testing::HasSubstr(row.problem));
    EXPECT_EQ(1, std::count(relay.err().begin(), relay.err().end(), '\n')) << relay.err();
    EXPECT_TRUE(relay.out().empty());
  }
}

#endif  // UDP_RELAY_PATH

}  // namespace
}  // namespace test
}  // namespace quorin
