// SPDX-License-Identifier: Apache-2.0
// The stream table as a user meets it, in captures and live on loopback: a
// trunk's thousands of interleaved audio calls are every one tracked with
// its exact figures; a sender of junk pairs under ever new SSRCs, before and
// during a real stream, neither hides the stream nor lets the run say OK,
// and the real sender still hears its reports; a datagram with the stream's
// SSRC from another address is a collision, not the stream, at both ends.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture_bytes.h"
#include "probe_process.h"
#include "probe_report_json.h"
#include "support/wait_until.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;

constexpr int64_t kMs = 1000000;
constexpr int64_t kStartNs = 1700000000LL * 1000000000LL;
constexpr uint16_t kRtpPort = 5004;

UdpFlow flowFrom(uint8_t lastByte, uint16_t sourcePort) {
  UdpFlow flow = testFlow(4, sourcePort, kRtpPort);
  flow.source[3] = lastByte;
  flow.destination[3] = 1;
  return flow;
}

Record recordOf(const UdpFlow& flow, const Bytes& rtp, int64_t timeNs) {
  Record record;
  record.timeNs = timeNs;
  record.frame = framed(Link::kRaw, 4, ipUdpPacket(flow, rtp));
  return record;
}

ProbeOutcome analyze(const std::vector<Record>& records,
                     const std::vector<std::string>& more = {}) {
  const TemporaryFile file(pcapFile(linkTypeNumber(Link::kRaw), records));
  std::vector<std::string> arguments = {"analyze", file.path(), "--json", "--quiet"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return runProbe(arguments);
}

constexpr uint32_t kRealSsrc = 0x5EA15EA1;
constexpr uint16_t kRealFirst = 65000;  // It wraps on the way.

// A real stream of PCMU at 1,000 packets/s (8 units a packet) from
// 127.0.0.1, `packets` of them from `startNs`.
std::vector<Record> realStream(uint32_t packets, int64_t startNs) {
  std::vector<Record> records;
  for (uint32_t i = 0; i < packets; ++i) {
    const Bytes rtp = rtpPacket(0, static_cast<uint16_t>(kRealFirst + i), 8 * i, kRealSsrc, 8);
    records.push_back(recordOf(flowFrom(1, 40000), rtp, startNs + i * kMs));
  }
  return records;
}

std::vector<Record> byTime(std::vector<Record> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.timeNs < b.timeNs; });
  return records;
}

// Audio sources of one packet per 20 ms each, all interleaved, from ports of
// their own; source s loses its packet s % 17 when s is a multiple of 3. The
// table's 256 sets of 4 once tracked 909 of 1,000 and none of 10,000
// ("received 0 packets", exit 1), whose packets all went uncounted.
TEST(ProbeStreamTableTest, EveryInterleavedSourceOfACaptureIsTracked) {
  constexpr uint32_t kPackets = 20;
  for (const uint32_t sources : {1000u, 10000u}) {
    SCOPED_TRACE(std::to_string(sources) + " sources");
    std::vector<Record> records;
    records.reserve(size_t{sources} * kPackets);
    for (uint32_t i = 0; i < kPackets; ++i) {
      for (uint32_t s = 0; s < sources; ++s) {
        if (s % 3 == 0 && i == s % 17) continue;
        const UdpFlow flow = flowFrom(2, static_cast<uint16_t>(10000 + s));
        const Bytes rtp =
            rtpPacket(0, static_cast<uint16_t>(s * 7 + i), 1000 + 160 * i, 0x10000 + s, 20);
        const int64_t at = kStartNs + int64_t{i} * 20 * kMs + int64_t{s} * 20 * kMs / sources;
        records.push_back(recordOf(flow, rtp, at));
      }
    }
    const ProbeOutcome outcome = analyze(records);
    EXPECT_EQ(1, outcome.exitStatus) << outcome.err;  // Packets were lost.
    const json report = wholeReport(outcome);
    ASSERT_EQ(sources, report["streams"].size());
    EXPECT_EQ(0, report["untracked_packets"]);
    EXPECT_EQ(0, report["untracked_sources"]);
    EXPECT_EQ(0, report["evicted_streams"]);
    EXPECT_EQ(records.size(), report["received"]);
    // A stream that lost its first packet shows no loss: nothing came before.
    uint64_t lost = 0;
    uint64_t expected = 0;
    uint64_t wrong = 0;
    for (const json& stream : report["streams"]) {
      const uint32_t s = stream["ssrc"].get<uint32_t>() - 0x10000;
      const bool lostFirst = s % 3 == 0 && s % 17 == 0;
      const uint64_t streamLost = s % 3 == 0 && !lostFirst ? 1 : 0;
      const uint64_t streamExpected = lostFirst ? kPackets - 1 : kPackets;
      const uint16_t first = static_cast<uint16_t>(s * 7 + (lostFirst ? 1 : 0));
      lost += streamLost;
      expected += streamExpected;
      if (stream["lost"] != streamLost || stream["expected"] != streamExpected ||
          stream["received"] != streamExpected - streamLost || stream["first_sequence"] != first) {
        if (++wrong < 5) ADD_FAILURE() << stream.dump();
      }
    }
    EXPECT_EQ(0u, wrong);
    EXPECT_EQ(lost, report["lost"]);
    EXPECT_EQ(expected, report["expected"]);
  }
}

// 2,000 new SSRCs a second from 127.0.0.2, each sending two packets in
// sequence, from a second before a real stream of 1,000 packets/s to a
// second after it. All 64 places once went to junk: "received 384 packets,
// lost 0, streams 64, result: OK", the real 2,000 packets only counted as
// sources that were no stream. The real stream takes the place of a pair
// as soon as it carries far more, its figures exact from its first packet;
// the junk is untracked, counted, estimated, and fails the run.
TEST(ProbeStreamTableTest, JunkPairsNeitherHideARealStreamNorPassForOk) {
  constexpr uint32_t kJunkPairs = 6000;
  constexpr uint32_t kReal = 2000;
  std::vector<Record> records = realStream(kReal, kStartNs + 1000 * kMs);
  for (uint32_t pair = 0; pair < kJunkPairs; ++pair) {
    const uint32_t ssrc = 0x70000000u + pair * 2654435761u % 0x0FFFFFFF;
    const uint16_t sequence = static_cast<uint16_t>(pair * 131);
    const int64_t at = kStartNs + int64_t{pair} * 500000;
    const UdpFlow flow = flowFrom(2, static_cast<uint16_t>(20000 + pair % 1000));
    records.push_back(recordOf(flow, rtpPacket(0, sequence, pair, ssrc, 8), at));
    records.push_back(recordOf(flow, rtpPacket(0, sequence + 1, pair + 8, ssrc, 8), at + 100000));
  }
  const ProbeOutcome outcome = analyze(byTime(records), {"--max-streams", "64"});
  EXPECT_EQ(1, outcome.exitStatus) << outcome.err;
  EXPECT_NE(std::string::npos, outcome.err.find("went untracked")) << outcome.err;
  const json report = wholeReport(outcome);
  ASSERT_EQ(64u, report["streams"].size());
  const json* real = nullptr;
  for (const json& stream : report["streams"]) {
    if (stream["ssrc"] == kRealSsrc) real = &stream;
  }
  ASSERT_NE(nullptr, real) << report.dump();
  EXPECT_EQ(kReal, (*real)["received"]);
  EXPECT_EQ(kReal, (*real)["expected"]);
  EXPECT_EQ(0, (*real)["lost"]);
  EXPECT_EQ(kRealFirst, (*real)["first_sequence"]);
  EXPECT_EQ(static_cast<uint16_t>(kRealFirst + kReal - 1), (*real)["highest_sequence"]);
  EXPECT_EQ(1, (*real)["wraps"]);
  // 64 pairs took the places first; the real stream took one of theirs.
  EXPECT_EQ(1, report["evicted_streams"]);
  EXPECT_EQ(2 * (kJunkPairs - 64), report["untracked_packets"]);
  EXPECT_EQ(records.size(), report["rtp_packets"]);
  const double sources = report["untracked_sources"].get<double>();
  EXPECT_NEAR(kJunkPairs - 64, sources, 0.1 * kJunkPairs);
}

// One datagram from 127.0.0.2 with the real stream's SSRC, 2,999 numbers on
// (once 2,998 lost), or 30,000 on with the timestamp one packet on (once
// 29,998 lost): a collision or a loop, counted apart and kept out of the
// stream's figures, which stay clean.
TEST(ProbeStreamTableTest, ATrackedSsrcFromAnotherAddressIsKeptOut) {
  const struct {
    const char* name;
    uint16_t ahead;
    uint32_t timestampPackets;  // Of 8 units each, from the one before.
  } cases[] = {
      {"+2,999", 2999, 2999},
      {"+30,000, the timestamp one packet on", 30000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr uint32_t kReal = 500;
    std::vector<Record> records = realStream(kReal, kStartNs);
    const uint32_t before = 200;
    const Bytes foreign = rtpPacket(0, static_cast<uint16_t>(kRealFirst + before + c.ahead),
                                    8 * (before + c.timestampPackets), kRealSsrc, 8);
    records.push_back(recordOf(flowFrom(2, 40000), foreign, kStartNs + before * kMs + 500000));
    const ProbeOutcome outcome = analyze(byTime(records));
    EXPECT_EQ(0, outcome.exitStatus) << outcome.err;
    const json report = wholeReport(outcome);
    ASSERT_EQ(1u, report["streams"].size());
    const json& stream = report["streams"][0];
    EXPECT_EQ(kReal, stream["received"]);
    EXPECT_EQ(0, stream["lost"]);
    EXPECT_EQ(0, stream["strays"]);
    EXPECT_EQ(1, stream["foreign_packets"]);
    EXPECT_EQ(1, stream["ssrc_collisions"]);
    EXPECT_EQ(1, report["foreign_packets"]);
    EXPECT_EQ(1, report["ssrc_collisions"]);
    EXPECT_EQ(0, report["untracked_packets"]);
    EXPECT_EQ(0, report["lost"]);
  }
}

// A stream whose own address fell silent for 6 s and that goes on from
// another has moved: followed, counted, none of it foreign.
TEST(ProbeStreamTableTest, AStreamSilentForFiveSecondsMayMove) {
  std::vector<Record> records = realStream(100, kStartNs);
  // Its numbers and its clock go on from the first hundred, 6 s later.
  for (uint32_t i = 100; i < 200; ++i) {
    const Bytes rtp =
        rtpPacket(0, static_cast<uint16_t>(kRealFirst + i), 8 * (6000 + i), kRealSsrc, 8);
    records.push_back(recordOf(flowFrom(2, 40002), rtp, kStartNs + (6000 + i) * kMs));
  }
  const ProbeOutcome outcome = analyze(byTime(records));
  EXPECT_EQ(0, outcome.exitStatus) << outcome.err;
  const json report = wholeReport(outcome);
  ASSERT_EQ(1u, report["streams"].size());
  const json& stream = report["streams"][0];
  EXPECT_EQ(200, stream["received"]);
  EXPECT_EQ(0, stream["lost"]);
  EXPECT_EQ(1, stream["moved"]);
  EXPECT_EQ(0, stream["foreign_packets"]);
  EXPECT_EQ(1, report["moved"]);
}

// A UDP socket on 127.0.0.`lastByte`, any port: a sender the receiver sees
// at another address than its peer's.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(uint8_t lastByte) : mFd(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | lastByte);
    EXPECT_EQ(0, bind(mFd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)))
        << strerror(errno);
  }
  ~LoopbackSocket() { close(mFd); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return mFd; }
  void sendTo(uint16_t port, const Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

 private:
  int mFd;
};

uint16_t portOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Between a sender and a receiver that both carry RTCP on the RTP port: what
// comes to its front goes on to the receiver, what the receiver answers goes
// back to the sender. It notes the latest RTP header it passed on, for a
// test to forge one of the stream's packets.
class MuxedRelay {
 public:
  struct Header {
    uint32_t ssrc = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint64_t packets = 0;
  };

  explicit MuxedRelay(uint16_t receiverPort)
      : mReceiverPort(receiverPort), mThread([this] { run(); }) {}
  ~MuxedRelay() {
    mStop = true;
    mThread.join();
  }
  MuxedRelay(const MuxedRelay&) = delete;
  MuxedRelay& operator=(const MuxedRelay&) = delete;

  uint16_t port() const { return portOf(mFront.fd()); }
  Header latest() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLatest;
  }

 private:
  void run() {
    std::optional<sockaddr_in> sender;
    uint8_t buffer[2048];
    while (!mStop) {
      pollfd fds[2] = {{mFront.fd(), POLLIN, 0}, {mBack.fd(), POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const ssize_t got = recvfrom(mFront.fd(), buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (got <= 0) continue;
        sender = from;
        noteRtp(buffer, static_cast<size_t>(got));
        mBack.sendTo(mReceiverPort, Bytes(buffer, buffer + got));
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t got = recv(mBack.fd(), buffer, sizeof(buffer), 0);
        if (got > 0 && sender) {
          sendto(mFront.fd(), buffer, static_cast<size_t>(got), 0,
                 reinterpret_cast<const sockaddr*>(&*sender), sizeof(*sender));
        }
      }
    }
  }

  // RTP, not RTCP: payload types 72 to 76 with the marker are RTCP's.
  void noteRtp(const uint8_t* data, size_t size) {
    if (size < 12 || (data[0] >> 6) != 2 || (data[1] >= 200 && data[1] <= 204)) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mLatest.sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
    mLatest.timestamp =
        uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | data[7];
    mLatest.ssrc =
        uint32_t{data[8]} << 24 | uint32_t{data[9]} << 16 | uint32_t{data[10]} << 8 | data[11];
    ++mLatest.packets;
  }

  const uint16_t mReceiverPort;
  LoopbackSocket mFront{1};
  LoopbackSocket mBack{1};
  mutable std::mutex mMutex;
  Header mLatest;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

std::string address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The probe's packets at 1,000 a second carry 90 kHz timestamps: 90 units a
// packet.
constexpr uint32_t kProbeUnitsPerPacket = 90;

// Live: one datagram from 127.0.0.2 with the SSRC of the stream running
// between two probes, 2,999 or 30,000 numbers ahead. Both ends once counted
// its hole as lost and ended with exit 1; the receiver counts it apart, and
// both end clean.
TEST(ProbeStreamTableTest, AForeignDatagramLeavesBothEndsClean) {
  const struct {
    const char* name;
    uint16_t ahead;
    uint32_t timestampPackets;
  } cases[] = {
      {"+2,999", 2999, 2999},
      {"+30,000, the timestamp one packet on", 30000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = freeRtpPort();
    ASSERT_NE(0, port);
    ProbeProcess receiver(
        words("recv --local " + address(port) + " --rtcp-mux --rtcp-interval 0.2 --json --quiet"));
    ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
    MuxedRelay relay(port);
    ProbeProcess sender(words("send --peer " + address(relay.port()) +
                              " --count 1000 --rate 1000 --rtcp-mux --rtcp-interval 0.2 "
                              "--json --quiet"));
    ASSERT_TRUE(waitUntil(std::chrono::seconds(10), [&] { return relay.latest().packets >= 300; }))
        << "the sender's packets did not come through the relay";
    const MuxedRelay::Header latest = relay.latest();
    const LoopbackSocket stranger(2);
    stranger.sendTo(port, rtpPacket(96, static_cast<uint16_t>(latest.sequence + c.ahead),
                                    latest.timestamp + kProbeUnitsPerPacket * c.timestampPackets,
                                    latest.ssrc, 100));
    const ProbeOutcome sent = sender.finish(kRunTimeout);
    receiver.signal(SIGINT);
    const ProbeOutcome received = receiver.finish(kRunTimeout);
    const json near = wholeReport(sent);
    EXPECT_EQ(0, sent.exitStatus) << sent.err;
    EXPECT_EQ(0, near["rtcp"]["remote_lost"]) << sent.out;
    const json far = wholeReport(received);
    EXPECT_EQ(0, received.exitStatus) << received.err;
    ASSERT_EQ(1u, far["streams"].size());
    EXPECT_EQ(1000, far["streams"][0]["received"]);
    EXPECT_EQ(0, far["streams"][0]["lost"]);
    EXPECT_EQ(1, far["streams"][0]["foreign_packets"]);
    EXPECT_EQ(1, far["foreign_packets"]);
    EXPECT_EQ(1, far["ssrc_collisions"]);
  }
}

// Live: 2,000 junk pairs a second from 127.0.0.2, a second before and all
// through a real stream of 1,000 packets/s, into a receiver of 64 places.
// The real stream was once untracked and its RTCP ignored, so that both ends
// said OK; now its figures are exact, the sender hears its reports and ends
// OK, and the receiver fails the run for the junk it could not track.
TEST(ProbeStreamTableTest, JunkPairsLiveLeaveTheRealStreamExactAtBothEnds) {
  const uint16_t port = freeRtpPort();
  ASSERT_NE(0, port);
  ProbeProcess receiver(words("recv --local " + address(port) +
                              " --max-streams 64 --rtcp-interval 0.2 --json --quiet"));
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> pairs{0};
  std::thread junk([&] {
    const LoopbackSocket stranger(2);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t pair = 0; !stop; ++pair) {
      const uint32_t ssrc = 0x70000000u + pair * 2654435761u % 0x0FFFFFFF;
      const uint16_t sequence = static_cast<uint16_t>(pair * 131);
      stranger.sendTo(port, rtpPacket(0, sequence, pair, ssrc, 20));
      stranger.sendTo(port,
                      rtpPacket(0, static_cast<uint16_t>(sequence + 1), pair + 160, ssrc, 20));
      ++pairs;
      std::this_thread::sleep_until(start + std::chrono::microseconds(500) * (pair + 1));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProbeOutcome sent = runProbe(words("send --peer " + address(port) +
                                           " --count 2000 --rate 1000 --rtcp-interval 0.2 "
                                           "--json --quiet"));
  stop = true;
  junk.join();
  receiver.signal(SIGINT);
  const ProbeOutcome received = receiver.finish(kRunTimeout);
  const json near = wholeReport(sent);
  EXPECT_EQ(0, sent.exitStatus) << sent.err;
  EXPECT_EQ(0, near["rtcp"]["remote_lost"]) << sent.out;
  const json far = wholeReport(received);
  EXPECT_EQ(1, received.exitStatus) << received.err;
  EXPECT_NE(std::string::npos, received.err.find("went untracked")) << received.err;
  ASSERT_EQ(64u, far["streams"].size());
  const json* real = nullptr;
  for (const json& stream : far["streams"]) {
    if (stream["ssrc"] == near["ssrc"]) real = &stream;
  }
  ASSERT_NE(nullptr, real) << far.dump();
  EXPECT_EQ(2000, (*real)["received"]);
  EXPECT_EQ(0, (*real)["lost"]);
  EXPECT_EQ(near["first_sequence"], (*real)["first_sequence"]);
  EXPECT_GT(far["untracked_packets"].get<uint64_t>(), pairs.load());
  EXPECT_GT(far["rtcp"]["sender_reports"].get<uint64_t>(), 0u);
}

// Live: 5,000 interleaved sources of 10 packets each, the way a media
// server's calls come, at 50,000 packets/s: a packet of 100 ms of PCMU per
// source each round, with the receiver's reports going out every 0.2 s. The probation table once
// let 4 of them become streams; now every one is tracked with all its packets.
TEST(ProbeStreamTableTest, FiveThousandLiveSourcesAreAllTracked) {
  constexpr uint32_t kSources = 5000;
  constexpr uint32_t kPackets = 10;
  const uint16_t port = freeRtpPort();
  ASSERT_NE(0, port);
  ProbeProcess receiver(words("recv --local " + address(port) +
                              " --rcvbuf 8388608 --rtcp-interval 0.2 " + "--count " +
                              std::to_string(kSources * kPackets) + " --json --quiet"));
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  const LoopbackSocket sender(1);
  const auto start = std::chrono::steady_clock::now();
  uint64_t sent = 0;
  for (uint32_t i = 0; i < kPackets; ++i) {
    for (uint32_t s = 0; s < kSources; ++s) {
      sender.sendTo(port, rtpPacket(0, static_cast<uint16_t>(s + i), 800 * i, 0x20000 + s, 20));
      if (++sent % 50 == 0) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(sent / 50));
      }
    }
  }
  const ProbeOutcome received = receiver.finish(kRunTimeout);
  EXPECT_EQ(0, received.exitStatus) << received.err;
  const json far = wholeReport(received);
  ASSERT_EQ(kSources, far["streams"].size());
  EXPECT_EQ(kSources * kPackets, far["received"]);
  EXPECT_EQ(0, far["lost"]);
  EXPECT_EQ(0, far["untracked_packets"]);
  uint64_t short_ = 0;
  for (const json& stream : far["streams"]) short_ += stream["received"] != kPackets ? 1 : 0;
  EXPECT_EQ(0u, short_);
}

}  // namespace
}  // namespace test
}  // namespace quorin
