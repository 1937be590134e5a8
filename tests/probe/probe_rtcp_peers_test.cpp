// SPDX-License-Identifier: Apache-2.0
// rtp-probe's RTCP with the parties around it: loss at either end of a
// stream, which only the sender's figures show, counted at both ends against
// the relay's record; a sender reading a far end that counts only its own
// span; and a receiver that answers the senders it hears and no stranger.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "probe_report_json.h"
#include "support/load_scale.h"
#include "support/udp_peer.h"
#include "testkit/udp_relay.h"
#include "wire/rtcp_packet.h"
#include "wire/rtp_packet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;
using rtp_probe::buildRtcpCompound;
using rtp_probe::parseRtcpCompound;
using rtp_probe::ReportBlock;
using rtp_probe::RtcpCompound;
using rtp_probe::RtcpMessage;
using rtp_probe::SenderInfo;
using namespace std::chrono_literals;

std::string address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A UDP socket on a loopback address and port of the test's choosing, that
// tells where each datagram came from.
class LoopbackSocket {
 public:
  struct Received {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
    int64_t arrivalNs = 0;  // The kernel's, on the wall clock.
  };

  LoopbackSocket(const char* host, uint16_t port) : mFd(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local = v4(host, port);
    mBound = mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    const int on = 1;
    mBound = mBound && setsockopt(mFd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
  }
  ~LoopbackSocket() {
    if (mFd >= 0) close(mFd);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool bound() const { return mBound; }

  std::optional<Received> receive(std::chrono::milliseconds timeout) const {
    pollfd waitSet{mFd, POLLIN, 0};
    if (poll(&waitSet, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    Received received;
    received.bytes.resize(65536);
    iovec data{received.bytes.data(), received.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &received.from;
    message.msg_namelen = sizeof(received.from);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t size = recvmsg(mFd, &message, 0);
    if (size < 0) return std::nullopt;
    received.bytes.resize(static_cast<size_t>(size));
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
         item = CMSG_NXTHDR(&message, item)) {
      if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp{};
      memcpy(&stamp, CMSG_DATA(item), sizeof(stamp));
      received.arrivalNs = int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec;
    }
    return received;
  }

  bool sendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes) const {
    return sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(bytes.size());
  }

  static sockaddr_in v4(const char* host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
  }

 private:
  int mFd;
  bool mBound = false;
};

// The compounds that arrive on `peer` within `window`.
std::vector<RtcpCompound> compoundsWithin(UdpPeer& peer, std::chrono::milliseconds window) {
  std::vector<RtcpCompound> compounds;
  const auto end = std::chrono::steady_clock::now() + window;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    const std::optional<testkit::Datagram> datagram = peer.receive(left);
    if (!datagram) break;
    const std::optional<RtcpCompound> compound =
        parseRtcpCompound(datagram->bytes.data(), datagram->bytes.size());
    EXPECT_TRUE(compound.has_value()) << "not RTCP: " << datagram->bytes.size() << " bytes";
    if (compound) compounds.push_back(*compound);
  }
  return compounds;
}

std::vector<uint8_t> senderReport(uint32_t ssrc, uint64_t ntp, uint32_t packets, bool bye) {
  RtcpMessage message;
  message.ssrc = ssrc;
  message.senderInfo = SenderInfo{ntp, 0, packets, packets * 100};
  message.cname = "sender@test";
  message.bye = bye;
  return buildRtcpCompound(message);
}

std::vector<uint8_t> rtpPacket(uint32_t ssrc, uint16_t sequence) {
  std::vector<uint8_t> packet(rtp_probe::kRtpHeaderSize + 100);
  rtp_probe::RtpHeader header;
  header.payloadType = 96;
  header.sequence = sequence;
  header.timestamp = static_cast<uint32_t>(sequence) * 3000;
  header.ssrc = ssrc;
  rtp_probe::writeProbePacket(packet.data(), packet.size(), header, wallNs());
  return packet;
}

// Packets the relay drops at the start, the end or both of a stream, against
// its record: the receiver counts them against the sender's count, the sender
// from the far end's answer to its BYE; each counts once at each end, and
// each end fails the run. Beyond 32,767 (a receiver that started late, an
// outage the sequence numbers alone cannot place) the far end's highest
// stays the highest it received, and the sender adds nothing to its count.
TEST(ProbeRtcpPeersTest, LossAtEitherEndIsCountedAtBothEnds) {
  using testkit::IndexRange;
  struct EndsCase {
    const char* name;
    uint64_t packets;
    std::vector<uint64_t> drops;
    std::vector<IndexRange> ranges;
    uint64_t atEnds;
  } cases[] = {
      {"none", 100, {}, {}, 0},
      {"the first", 100, {0}, {}, 1},
      {"the last", 100, {99}, {}, 1},
      {"the first two and the last", 100, {0, 1, 99}, {}, 3},
      {"both ends and between", 100, {0, 50, 98, 99}, {}, 3},
      {"a receiver that started late", 41000, {}, {IndexRange{0, 40088}}, 40088},
      {"an outage of 40,088", 41000, {}, {IndexRange{500, 40088}}, 40088},
  };
  for (const EndsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t receiverPort = freeRtpPort();
    ASSERT_NE(0, receiverPort);
    testkit::RelayConfig rtp;
    rtp.target.port = receiverPort;
    rtp.forward.dropIndices = c.drops;
    rtp.forward.dropRanges = c.ranges;
    testkit::UdpRelayPair relays = testkit::makeRelayPair(rtp, testkit::RelayConfig());
    // The long cases pass 40,000 packets a second through the relay: a large
    // receive buffer keeps a busy machine's scheduling from dropping any.
    ProbeProcess receiver(words("recv --local " + address(receiverPort) +
                                " --rcvbuf 4194304 --rtcp-interval 0.2 --json --quiet"));
    ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
    const std::string rate = c.packets > 1000 ? "20000" : "1000";
    const ProbeOutcome sent = runProbe(words("send --peer " + address(relays.rtp->port()) +
                                             " --count " + std::to_string(c.packets) + " --rate " +
                                             rate + " --rtcp-interval 0.2 --json --quiet"));
    ASSERT_TRUE(relays.rtp->waitUntilSettled(testkit::RelayDirection::kForward, c.packets, 5s));
    receiver.signal(SIGINT);
    const ProbeOutcome received = receiver.finish(kRunTimeout);
    relays.rtp->stop();
    relays.rtcp->stop();
    const testkit::DirectionTruth truth = relays.rtp->truth().forward;
    ASSERT_EQ(c.drops.size() + (c.ranges.empty() ? 0 : c.ranges[0].length), truth.dropped);
    ASSERT_EQ(0u, truth.ownLoss.total());
    const int expectedStatus = truth.dropped > 0 ? 1 : 0;

    const json far = wholeReport(received);
    // Datagrams the receiving socket itself dropped for a full buffer are
    // lost as truly as the relay's: the kernel's own count adds them, and
    // they fall between the ends, where nothing else was dropped.
    ASSERT_TRUE(far["kernel_drops"].is_number()) << "the socket's drop count is the truth here";
    const uint64_t lostInAll = truth.dropped + far["kernel_drops"].get<uint64_t>();
    EXPECT_EQ(c.packets - lostInAll, far["received"]);
    EXPECT_EQ(c.packets, far["expected"]);
    EXPECT_EQ(lostInAll, far["lost"]);
    EXPECT_EQ(c.atEnds, far["lost_at_ends"]);
    ASSERT_EQ(1u, far["streams"].size());
    EXPECT_EQ(lostInAll, far["streams"][0]["lost"]);
    EXPECT_EQ(c.atEnds, far["streams"][0]["lost_at_ends"]);
    EXPECT_EQ(0, far["streams"][0]["silent_tail_ms"]);  // Its sender said BYE.
    // Sender reports before the first packet that arrived are in the name of
    // a source not yet heard.
    if (c.ranges.empty()) {
      EXPECT_EQ(0, far["rtcp"]["ignored_reports"]);
    }
    EXPECT_EQ(expectedStatus, received.exitStatus) << received.err;

    const json near = wholeReport(sent);
    EXPECT_EQ(c.packets, near["sent"]);
    EXPECT_EQ(lostInAll, near["rtcp"]["remote_lost"]) << sent.out;
    // This far end counted the last ones itself: nothing lies past its highest.
    EXPECT_EQ(0, near["rtcp"]["remote_lost_past_highest"]);
    EXPECT_EQ(0, near["rtcp"]["remote_unconfirmed"]);
    EXPECT_EQ(expectedStatus, sent.exitStatus) << sent.err;
  }
}

// A far end that counts only the span it saw (as other stacks do) answers the
// BYE with its highest three short of the last sent: the sender adds those
// three. A report from another host, in the far end's name and answering the
// same sender report, is not taken.
TEST(ProbeRtcpPeersTest, SenderAddsWhatLiesPastTheFarEndsHighest) {
  const uint16_t port = freeRtpPort();
  ASSERT_NE(0, port);
  LoopbackSocket rtpSink("127.0.0.1", port);
  LoopbackSocket rtcpSink("127.0.0.1", static_cast<uint16_t>(port + 1));
  LoopbackSocket stranger("127.0.0.2", 0);
  ASSERT_TRUE(rtpSink.bound() && rtcpSink.bound() && stranger.bound());
  ProbeProcess sender(words("send --peer " + address(port) +
                            " --count 50 --rate 1000 --rtcp-interval 0.5 --json --quiet"));

  std::vector<uint16_t> sequences;
  while (sequences.size() < 50) {
    const std::optional<LoopbackSocket::Received> packet = rtpSink.receive(5s);
    ASSERT_TRUE(packet.has_value()) << sequences.size() << " packets arrived";
    sequences.push_back(static_cast<uint16_t>(packet->bytes[2] << 8 | packet->bytes[3]));
  }
  std::optional<RtcpCompound> last;
  sockaddr_in senderRtcp{};
  while (!last || last->byes.empty()) {
    const std::optional<LoopbackSocket::Received> report = rtcpSink.receive(5s);
    ASSERT_TRUE(report.has_value()) << "no sender report with BYE";
    last = parseRtcpCompound(report->bytes.data(), report->bytes.size());
    ASSERT_TRUE(last.has_value());
    senderRtcp = report->from;
  }
  ASSERT_TRUE(last->reports.at(0).senderInfo.has_value());
  EXPECT_EQ(50u, last->reports[0].senderInfo->packetCount);

  ReportBlock block;
  block.ssrc = last->reports[0].ssrc;
  // Its wraps counted from its first packet, as the far end's own.
  const uint16_t highest = sequences[46];
  block.extendedHighestSequence = highest < sequences[0] ? 65536u + highest : highest;
  block.lastSenderReport = rtp_probe::ntpMiddle32(last->reports[0].senderInfo->ntpTimestamp);
  RtcpMessage answer;
  answer.ssrc = 0xFA12E2D;
  answer.cname = "far@test";
  ReportBlock forged = block;
  forged.cumulativeLost = 40;
  answer.blocks = {forged};
  ASSERT_TRUE(stranger.sendTo(senderRtcp, buildRtcpCompound(answer)));
  answer.blocks = {block};
  ASSERT_TRUE(rtcpSink.sendTo(senderRtcp, buildRtcpCompound(answer)));

  const ProbeOutcome outcome = sender.finish(kRunTimeout);
  EXPECT_EQ(1, outcome.exitStatus) << outcome.err;
  const json rtcp = wholeReport(outcome)["rtcp"];
  EXPECT_EQ(3, rtcp["remote_lost"]);
  EXPECT_EQ(3, rtcp["remote_lost_past_highest"]);
  EXPECT_EQ(1, rtcp["receiver_reports"]);
  EXPECT_EQ(1, rtcp["ignored_reports"]);
  EXPECT_TRUE(rtcp["rtt_ms"].is_number());
}

// Forged BYEs, receiver reports and sender reports in the names of sources
// that sent no RTP draw nothing, however many, nor does a BYE in a heard
// source's name from a host its RTP did not come from. A real sender's RTCP is
// answered at the address it came from, about its own stream only (not the
// other stream heard); its BYE once, with the loss its count shows.
TEST(ProbeRtcpPeersTest, ReceiverAnswersTheSendersItHearsAndNoStranger) {
  const uint16_t port = freeRtpPort();
  ASSERT_NE(0, port);
  const uint16_t rtcpPort = static_cast<uint16_t>(port + 1);
  ProbeProcess receiver(
      words("recv --local " + address(port) + " --rtcp-interval 0.2 --json --quiet"));
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  constexpr uint32_t kHeard = 0x5EED0001;
  constexpr uint32_t kAlsoHeard = 0x5EED0002;
  constexpr uint16_t kPackets = 20;
  UdpPeer rtpSource(Family::kV4);
  for (uint16_t sequence = 0; sequence < kPackets; ++sequence) {
    rtpSource.sendTo(port, rtpPacket(kHeard, sequence));
    rtpSource.sendTo(port, rtpPacket(kAlsoHeard, sequence));
  }

  UdpPeer stranger(Family::kV4);
  stranger.growReceiveBuffer(1 << 20);
  for (uint32_t i = 0; i < 200; ++i) {
    // The 8 bytes of a bare BYE, and more of every kind.
    const std::vector<uint8_t> bareBye = {0x81, 203, 0, 1, 0xDE, 0xAD, 0, static_cast<uint8_t>(i)};
    stranger.sendTo(rtcpPort, bareBye);
    RtcpMessage report;
    report.ssrc = 0xBAD00000 + i;
    report.blocks = {ReportBlock{kHeard, 0, 0, 0, 0, 0, 0}};
    stranger.sendTo(rtcpPort, buildRtcpCompound(report));
    stranger.sendTo(rtcpPort, senderReport(0xBEEF0000 + i, 0x1234567800000000ull, i, true));
    // Paced, so that the probe's socket takes them all and counts them.
    if (i % 10 == 9) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(compoundsWithin(stranger, 1200ms).empty());
  // The heard source's SSRC, copied by another host: its count would add 5.
  LoopbackSocket elsewhere("127.0.0.2", 0);
  ASSERT_TRUE(elsewhere.bound());
  const sockaddr_in probeRtcp = LoopbackSocket::v4("127.0.0.1", rtcpPort);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(elsewhere.sendTo(probeRtcp,
                                 senderReport(kHeard, 0x1234567800000000ull, kPackets + 5, true)));
  }
  EXPECT_FALSE(elsewhere.receive(300ms).has_value());

  UdpPeer sender(Family::kV4);
  const uint64_t firstNtp = rtp_probe::ntpFromUnixNs(1700000000000000000);
  sender.sendTo(rtcpPort, senderReport(kHeard, firstNtp, kPackets, false));
  const std::vector<RtcpCompound> periodic = compoundsWithin(sender, 1000ms);
  ASSERT_FALSE(periodic.empty());
  for (const RtcpCompound& compound : periodic) {
    ASSERT_EQ(1u, compound.reports.size());
    ASSERT_EQ(1u, compound.reports[0].blocks.size());
    EXPECT_EQ(kHeard, compound.reports[0].blocks[0].ssrc);
    EXPECT_EQ(rtp_probe::ntpMiddle32(firstNtp), compound.reports[0].blocks[0].lastSenderReport);
    EXPECT_EQ(0, compound.reports[0].blocks[0].cumulativeLost);
  }

  // Its count says two more left than arrived.
  const uint64_t lastNtp = firstNtp + (uint64_t{1} << 32);
  const std::vector<uint8_t> leaving = senderReport(kHeard, lastNtp, kPackets + 2, true);
  sender.sendTo(rtcpPort, leaving);
  // Besides the answer, at most a periodic report already on its way.
  const std::vector<RtcpCompound> answers = compoundsWithin(sender, 800ms);
  ASSERT_GE(answers.size(), 1u);
  ASSERT_LE(answers.size(), 2u);
  std::vector<const RtcpCompound*> toLast;
  for (const RtcpCompound& compound : answers) {
    const ReportBlock& block = compound.reports.at(0).blocks.at(0);
    if (block.lastSenderReport == rtp_probe::ntpMiddle32(lastNtp)) toLast.push_back(&compound);
  }
  ASSERT_EQ(1u, toLast.size());
  const ReportBlock& answer = toLast[0]->reports[0].blocks[0];
  EXPECT_EQ(kHeard, answer.ssrc);
  EXPECT_EQ(2, answer.cumulativeLost);
  // The highest received, and word that the two past it are in the count.
  EXPECT_EQ(kPackets - 1u, answer.extendedHighestSequence);
  EXPECT_EQ(std::vector<uint32_t>{kHeard}, toLast[0]->countedToSenderTotal);
  for (int again = 0; again < 3; ++again) sender.sendTo(rtcpPort, leaving);
  EXPECT_TRUE(compoundsWithin(sender, 600ms).empty());
  EXPECT_TRUE(compoundsWithin(stranger, 10ms).empty());

  receiver.signal(SIGINT);
  const ProbeOutcome outcome = receiver.finish(kRunTimeout);
  EXPECT_EQ(1, outcome.exitStatus) << outcome.err;
  const json report = wholeReport(outcome);
  // A bare BYE, a report, a sender report and its BYE, each 200 times; the
  // sender report and BYE from elsewhere 10 times.
  EXPECT_EQ(820, report["rtcp"]["ignored_reports"]);
  EXPECT_EQ(4, report["rtcp"]["byes"]);
  EXPECT_EQ(2, report["lost"]);
  EXPECT_EQ(2, report["lost_at_ends"]);
  ASSERT_EQ(2u, report["streams"].size());
  for (const json& stream : report["streams"]) {
    EXPECT_EQ(stream["ssrc"] == kHeard ? 2 : 0, stream["lost_at_ends"]);
    // The library named the sender of each datagram.
    EXPECT_NE(std::string::npos,
              stream["verdict"].get<std::string>().find(" from " + address(rtpSource.port()) + ":"))
        << stream["verdict"];
  }
}

// The delay a receiver report gives since the sender report it answers
// (DLSR) is counted from the report's arrival, not from when the probe read
// it: against the kernel's times at both sockets on loopback, where a datagram
// arrives within its send, it falls short by little more than two sends, the
// time to build the answer and one unit of 1/65536 s (about 45 us here).
TEST(ProbeRtcpPeersTest, DelaySinceTheSenderReportCountsFromItsArrival) {
  const uint16_t port = freeRtpPort();
  ASSERT_NE(0, port);
  ProbeProcess receiver(
      words("recv --local " + address(port) + " --rtcp-interval 30 --json --quiet"));
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  LoopbackSocket sender("127.0.0.1", 0);
  ASSERT_TRUE(sender.bound());
  const sockaddr_in probeRtp = LoopbackSocket::v4("127.0.0.1", port);
  const sockaddr_in probeRtcp = LoopbackSocket::v4("127.0.0.1", static_cast<uint16_t>(port + 1));
  // Enough that the probe's share of the bandwidth (5%) holds an answer to each.
  constexpr uint16_t kPackets = 25;
  std::vector<int64_t> shortfallsNs;
  // Each source's BYE is answered at once.
  for (uint32_t ssrc = 0x5EED0100; ssrc < 0x5EED010A; ++ssrc) {
    for (uint16_t sequence = 0; sequence < kPackets; ++sequence) {
      ASSERT_TRUE(sender.sendTo(probeRtp, rtpPacket(ssrc, sequence)));
    }
    // The RTP on its way through the probe's other socket first.
    std::this_thread::sleep_for(20ms);
    const int64_t sentNs = wallNs();
    const uint64_t ntp = rtp_probe::ntpFromUnixNs(sentNs);
    ASSERT_TRUE(sender.sendTo(probeRtcp, senderReport(ssrc, ntp, kPackets, true)));
    const std::optional<LoopbackSocket::Received> answer = sender.receive(2s);
    ASSERT_TRUE(answer.has_value()) << "no answer to the BYE of " << ssrc;
    const std::optional<RtcpCompound> compound =
        parseRtcpCompound(answer->bytes.data(), answer->bytes.size());
    ASSERT_TRUE(compound && !compound->reports.empty() && !compound->reports[0].blocks.empty());
    const ReportBlock& block = compound->reports[0].blocks[0];
    ASSERT_EQ(rtp_probe::ntpMiddle32(ntp), block.lastSenderReport);
    ASSERT_NE(0, answer->arrivalNs);
    shortfallsNs.push_back(answer->arrivalNs - sentNs -
                           rtp_probe::nsFromShortNtp(block.delaySinceLastSenderReport));
  }
  receiver.signal(SIGINT);
  receiver.finish(kRunTimeout);
  std::sort(shortfallsNs.begin(), shortfallsNs.end());
  const int64_t median = shortfallsNs[shortfallsNs.size() / 2];
  EXPECT_GE(median, 0);
  // Counted from the read, the wake-up of the probe's thread came on top:
  // about 100 us here.
  // Sanitized, every step of the answer takes several times as long, and a
  // loaded machine's scheduling dwarfs that wake-up: there only a gross error
  // (a delay in the wrong unit, from the wrong report) shows.
  EXPECT_LT(median, kSanitizedBuild ? 2000000 : 75000)
      << "the median of " << shortfallsNs.size() << " answers";
}

// Eight senders flooding the RTCP port with sender reports and BYEs in
// strangers' names: the run still ends within half a second of its duration,
// or of a signal.
TEST(ProbeRtcpPeersTest, AFloodedRtcpPortStopsTheRunOnTime) {
  struct FloodCase {
    const char* name;
    const char* duration;  // Empty: until the signal.
  } cases[] = {{"--duration 1", "1"}, {"a signal", ""}};
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = freeRtpPort();
    ASSERT_NE(0, port);
    const uint16_t rtcpPort = static_cast<uint16_t>(port + 1);
    std::atomic<bool> flooding{true};
    std::vector<std::thread> floods;
    for (uint32_t i = 0; i < 8; ++i) {
      floods.emplace_back([&flooding, rtcpPort, i] {
        UdpPeer flood(Family::kV4);
        // Long, so that each takes the reader a while.
        RtcpMessage message;
        message.ssrc = 0xF100D000 + i;
        message.senderInfo = SenderInfo{0x1234567800000000ull, 0, 1000, 100000};
        message.blocks.resize(40 * rtp_probe::kMaxReportBlocksPerPacket);
        message.cname = "flood@test";
        message.bye = true;
        const std::vector<uint8_t> compound = buildRtcpCompound(message);
        while (flooding.load()) flood.sendTo(rtcpPort, compound);
      });
    }
    std::string arguments = "recv --local " + address(port) + " --rtcp-interval 0.2";
    if (c.duration[0] != '\0') arguments += std::string(" --duration ") + c.duration;
    const auto started = std::chrono::steady_clock::now();
    ProbeProcess receiver(words(arguments + " --json --quiet"));
    ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
    auto endsFrom = started + 1s;
    if (c.duration[0] == '\0') {
      std::this_thread::sleep_for(500ms);
      endsFrom = std::chrono::steady_clock::now();
      receiver.signal(SIGINT);
    }
    // The report's last key, not the exit, which a sanitizer may delay.
    EXPECT_TRUE(receiver.waitForOutput("\"exit_status\"", kRunTimeout));
    const auto ended = std::chrono::steady_clock::now();
    flooding = false;
    for (std::thread& flood : floods) flood.join();
    const ProbeOutcome outcome = receiver.finish(kRunTimeout);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(ended - endsFrom).count(), 500);
    EXPECT_GT(wholeReport(outcome)["rtcp"]["ignored_reports"].get<uint64_t>(), 1000u);
  }
}

// RTP and RTCP cut off for the last second of a two-second stream: neither
// end saw anything lost, but the sender's BYE went unanswered, and what it
// sent after the far end's latest report (the relay's drops) is unconfirmed:
// it warns and fails. The receiver tells the silence at the end of its run.
TEST(ProbeRtcpPeersTest, ABlackoutOverTheEndIsToldAtBothEnds) {
  const uint16_t receiverPort = freeRtpPort();
  ASSERT_NE(0, receiverPort);
  testkit::RelayConfig rtp;
  rtp.target.port = receiverPort;
  rtp.forward.dropFrom = 500;
  testkit::RelayConfig rtcp;
  // Sender reports come every 0.1 to 0.3 s: the fifth and later (the BYE
  // among them) fall in the last second.
  rtcp.forward.dropFrom = 4;
  testkit::UdpRelayPair relays = testkit::makeRelayPair(rtp, rtcp);
  ProbeProcess receiver(
      words("recv --local " + address(receiverPort) + " --rtcp-interval 0.2 --json --quiet"));
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  const ProbeOutcome sent = runProbe(words("send --peer " + address(relays.rtp->port()) +
                                           " --count 1000 --rate 500 --rtcp-interval 0.2 --json"));
  receiver.signal(SIGINT);
  const ProbeOutcome received = receiver.finish(kRunTimeout);
  relays.rtp->stop();
  relays.rtcp->stop();
  const uint64_t dropped = relays.rtp->truth().forward.dropped;
  ASSERT_EQ(500u, dropped);

  const json near = wholeReport(sent);
  EXPECT_EQ(0, near["rtcp"]["remote_lost"]);
  EXPECT_EQ(dropped, near["rtcp"]["remote_unconfirmed"]) << sent.out;
  EXPECT_NE(std::string::npos, sent.err.find("did not answer the last sender report")) << sent.err;
  EXPECT_EQ(1, sent.exitStatus);

  const json far = wholeReport(received);
  EXPECT_EQ(0, far["lost"]);
  ASSERT_EQ(1u, far["streams"].size());
  // The blackout, and the sender's wait for an answer to its BYE.
  EXPECT_GE(far["streams"][0]["silent_tail_ms"].get<double>(), 1000);
  EXPECT_LT(far["streams"][0]["silent_tail_ms"].get<double>(), 3000);
  EXPECT_NE(std::string::npos, received.err.find("said no BYE")) << received.err;
}

// 64 made-up streams, each two packets in sequence and one sender report
// from a port of its own: what the receiver sends back to them all stays
// within 5% of what they sent, beyond one small compound every five seconds,
// however many they are (it drew 704 reports, five times what they sent).
TEST(ProbeRtcpPeersTest, MadeUpSourcesDrawLittleBack) {
  const uint16_t port = freeRtpPort();
  ASSERT_NE(0, port);
  ProbeProcess receiver(
      words("recv --local " + address(port) + " --rtcp-interval 0.2 --json --quiet"));
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<UdpPeer>> sources;
  uint64_t sentBytes = 0;
  for (uint32_t i = 0; i < 64; ++i) {
    sources.push_back(std::make_unique<UdpPeer>(Family::kV4));
    UdpPeer& source = *sources.back();
    for (uint16_t sequence = 0; sequence < 2; ++sequence) {
      const std::vector<uint8_t> packet = rtpPacket(0x0DD50000 + i, sequence);
      ASSERT_EQ(static_cast<long>(packet.size()), source.sendTo(port, packet));
      sentBytes += packet.size();
    }
  }
  // Their RTP heard first, on the probe's other socket.
  std::this_thread::sleep_for(50ms);
  for (uint32_t i = 0; i < 64; ++i) {
    const std::vector<uint8_t> report =
        senderReport(0x0DD50000 + i, 0x1234567800000000ull, 2, false);
    ASSERT_EQ(static_cast<long>(report.size()), sources[i]->sendTo(port + 1, report));
    sentBytes += report.size();
  }
  std::this_thread::sleep_for(3s);
  receiver.signal(SIGINT);
  const ProbeOutcome outcome = receiver.finish(kRunTimeout);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  uint64_t drawnBytes = 0;
  uint64_t drawn = 0;
  for (const std::unique_ptr<UdpPeer>& source : sources) {
    while (const std::optional<testkit::Datagram> datagram = source->receive(0ms)) {
      drawnBytes += datagram->bytes.size();
      ++drawn;
    }
  }
  const double allowed = 0.05 * static_cast<double>(sentBytes) + 128 * (1 + seconds / 5);
  EXPECT_LE(static_cast<double>(drawnBytes), allowed)
      << drawn << " reports for " << sentBytes << " bytes sent";
  const json report = wholeReport(outcome);
  EXPECT_GT(report["rtcp"]["withheld_reports"].get<uint64_t>(), 0u) << outcome.out;
}

}  // namespace
}  // namespace test
}  // namespace quorin
