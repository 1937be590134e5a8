// SPDX-License-Identifier: Apache-2.0
// rtp-probe between two hosts: a sender and a receiver in two network
// namespaces of the test's own, joined by a veth pair, with loss imposed on
// the receiver's RTP port by nftables rules whose counters say exactly how
// many packets they dropped, the stream's first and last among them. The
// probe's loss must be that count, and the sender must learn it and the
// round-trip time from RTCP. Needs root and nft; skipped with a reason
// otherwise.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "wire/rtcp_packet.h"
#include "wire/rtp_packet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;

constexpr const char* kSenderAddress = "192.0.2.1";
constexpr const char* kReceiverAddress = "192.0.2.2";

bool run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char chunk[512];
  while (fgets(chunk, sizeof(chunk), pipe) != nullptr) text += chunk;
  pclose(pipe);
  return text;
}

// Two namespaces, "sender" and "receiver", each with one end of a veth pair;
// removed with their interfaces when the object goes.
class TwoHosts {
 public:
  TwoHosts() {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(getpid()) + "_" + std::to_string(counter++);
    mSender = "probes" + tag;
    mReceiver = "prober" + tag;
  }
  ~TwoHosts() {
    run("ip netns del " + mSender);
    run("ip netns del " + mReceiver);
  }
  TwoHosts(const TwoHosts&) = delete;
  TwoHosts& operator=(const TwoHosts&) = delete;

  // Empty on success, else the step that failed.
  std::string create() {
    const std::string steps[] = {
        "ip netns add " + mSender,
        "ip netns add " + mReceiver,
        "ip -n " + mSender + " link add vprobe type veth peer name vprobe netns " + mReceiver,
        "ip -n " + mSender + " addr add " + kSenderAddress + "/24 dev vprobe",
        "ip -n " + mReceiver + " addr add " + kReceiverAddress + "/24 dev vprobe",
        "ip -n " + mSender + " link set vprobe up",
        "ip -n " + mReceiver + " link set vprobe up",
        "ip -n " + mSender + " link set lo up",
        "ip -n " + mReceiver + " link set lo up",
    };
    for (const std::string& step : steps) {
      if (!run(step)) return step;
    }
    return std::string();
  }

  // A command that runs `arguments` of the probe inside a namespace.
  static std::vector<std::string> probeIn(const std::string& netns,
                                          const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"ip", "netns", "exec", netns, RTP_PROBE_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  const std::string& sender() const { return mSender; }
  const std::string& receiver() const { return mReceiver; }

 private:
  std::string mSender;
  std::string mReceiver;
};

class ProbeNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!run("command -v nft")) GTEST_SKIP() << "nft is not installed (install-deps.sh --peers)";
    const std::string failed = hosts.create();
    if (!failed.empty()) GTEST_SKIP() << "no namespaces for the test: " << failed;
  }

  // Drops the first and the last of a stream of `packets` datagrams to the
  // receiver's `port`, and `percent` of the others at random, and counts them.
  bool imposeLoss(uint16_t port, int packets, int percent) {
    const std::string in = "ip netns exec " + hosts.receiver() + " nft ";
    const std::string rule = "add rule inet probe input udp dport " + std::to_string(port);
    return run(in + "add table inet probe") &&
           run(in + "'add chain inet probe input { type filter hook input priority 0; }'") &&
           run(in + rule + " numgen inc mod " + std::to_string(packets) + " '{ 0, " +
               std::to_string(packets - 1) + " }' counter drop") &&
           run(in + rule + " numgen random mod 100 '<' " + std::to_string(percent) +
               " counter drop");
  }

  // What each rule's counter says, in the order of the rules.
  std::vector<int64_t> droppedByRules() {
    const std::string rules =
        output("ip netns exec " + hosts.receiver() + " nft list chain inet probe input");
    const std::regex counter("counter packets ([0-9]+)");
    std::vector<int64_t> counts;
    for (auto it = std::sregex_iterator(rules.begin(), rules.end(), counter);
         it != std::sregex_iterator(); ++it) {
      counts.push_back(std::stoll((*it)[1]));
    }
    return counts;
  }

  TwoHosts hosts;
};

// The receiver's large buffer keeps a loaded machine's scheduling from adding
// drops of its own.
TEST_F(ProbeNetnsTest, LossIsWhatTheRuleDroppedAndRtcpCarriesItBackWithTheRoundTrip) {
  const uint16_t port = 5004;
  ASSERT_TRUE(imposeLoss(port, 4000, 5));
  const std::string receiverAddress = std::string(kReceiverAddress) + ":" + std::to_string(port);
  const std::unique_ptr<ProbeProcess> recv = ProbeProcess::command(TwoHosts::probeIn(
      hosts.receiver(), {"recv", "--local", receiverAddress, "--rcvbuf", "4194304",
                         "--rtcp-interval", "0.2", "--json", "--quiet"}));
  ASSERT_TRUE(recv->waitForError(kReady, kReadyTimeout));
  const std::unique_ptr<ProbeProcess> send = ProbeProcess::command(TwoHosts::probeIn(
      hosts.sender(), {"send", "--peer", receiverAddress, "--count", "4000", "--rate", "4000",
                       "--rtcp-interval", "0.2", "--json", "--quiet"}));
  const ProbeOutcome sent = send->finish(kRunTimeout);
  recv->signal(SIGINT);
  const ProbeOutcome received = recv->finish(kRunTimeout);
  ASSERT_EQ(1, sent.exitStatus) << "the far end lost packets: " << sent.err;
  const json sender = json::parse(sent.out);
  const json report = json::parse(received.out);

  const std::vector<int64_t> counters = droppedByRules();
  ASSERT_EQ(2u, counters.size());
  ASSERT_EQ(2, counters[0]);
  ASSERT_GT(counters[1], 0);
  const int64_t dropped = counters[0] + counters[1];
  EXPECT_EQ(4000, sender["sent"]);
  EXPECT_EQ(4000, report["received"].get<int64_t>() + dropped);
  // The sender's count shows the first and the last too.
  EXPECT_EQ(4000, report["expected"]);
  EXPECT_EQ(dropped, report["lost"].get<int64_t>());
  EXPECT_GE(report["lost_at_ends"].get<int64_t>(), 2);
  EXPECT_EQ(0, report["kernel_drops"]);
  EXPECT_EQ(1, received.exitStatus);

  const json& rtcp = sender["rtcp"];
  EXPECT_EQ(dropped, rtcp["remote_lost"].get<int64_t>());
  ASSERT_TRUE(rtcp["rtt_ms"].is_number()) << sent.out;
  EXPECT_GT(rtcp["rtt_ms"].get<double>(), 0.0);
  EXPECT_LT(rtcp["rtt_ms"].get<double>(), 50.0);
  EXPECT_GE(report["rtcp"]["sender_reports"].get<int>(), 2);
}

// A UDP socket in the sender's namespace bound to a link-local address of
// its veth end, that sends what the test gives it.
class LinkLocalSocket {
 public:
  LinkLocalSocket(const char* address, uint32_t scope) : mFd(socket(AF_INET6, SOCK_DGRAM, 0)) {
    sockaddr_in6 local = linkLocal(address, scope, 0);
    mBound = mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
  }
  ~LinkLocalSocket() {
    if (mFd >= 0) close(mFd);
  }
  LinkLocalSocket(const LinkLocalSocket&) = delete;
  LinkLocalSocket& operator=(const LinkLocalSocket&) = delete;

  bool bound() const { return mBound; }
  bool sendTo(const sockaddr_in6& to, const std::vector<uint8_t>& bytes) const {
    return sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(bytes.size());
  }
  // Whether a datagram arrives within `timeout`.
  bool receives(int timeoutMs) const {
    pollfd waitSet{mFd, POLLIN, 0};
    return poll(&waitSet, 1, timeoutMs) == 1;
  }

  static sockaddr_in6 linkLocal(const char* address, uint32_t scope, uint16_t port) {
    sockaddr_in6 result{};
    result.sin6_family = AF_INET6;
    result.sin6_port = htons(port);
    result.sin6_scope_id = scope;
    inet_pton(AF_INET6, address, &result.sin6_addr);
    return result;
  }

 private:
  int mFd;
  bool mBound = false;
};

// Runs `work` on a thread that has joined namespace `name`.
void inNamespace(const std::string& name, const std::function<void()>& work) {
  std::thread thread([&] {
    const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(0, setns(fd, CLONE_NEWNET)) << strerror(errno);
    close(fd);
    work();
  });
  thread.join();
}

std::vector<uint8_t> rtpPacket(uint32_t ssrc, uint16_t sequence) {
  std::vector<uint8_t> packet(rtp_probe::kRtpHeaderSize + 100);
  rtp_probe::RtpHeader header;
  header.payloadType = 96;
  header.sequence = sequence;
  header.timestamp = static_cast<uint32_t>(sequence) * 3000;
  header.ssrc = ssrc;
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  rtp_probe::writeProbePacket(packet.data(), packet.size(), header, nowNs);
  return packet;
}

std::vector<uint8_t> senderReport(uint32_t ssrc, uint32_t packets, bool bye) {
  rtp_probe::RtcpMessage message;
  message.ssrc = ssrc;
  message.senderInfo = rtp_probe::SenderInfo{0x1234567800000000ull, 0, packets, packets * 100};
  message.cname = "sender@test";
  message.bye = bye;
  return rtp_probe::buildRtcpCompound(message);
}

// A sender on a link-local address, which the library names with its scope
// ("[fe80::a%3]:40000"): its RTCP is answered there, and a sender report with
// BYE in its SSRC from another address of the same link, claiming 100,000
// packets, is not taken. Unscoped, the stream had no source and any host's
// report counted.
TEST_F(ProbeNetnsTest, ALinkLocalSendersRtcpIsHeldToItsHost) {
  const std::string steps[] = {
      "ip -n " + hosts.sender() + " addr add fe80::a/64 dev vprobe nodad",
      "ip -n " + hosts.sender() + " addr add fe80::c/64 dev vprobe nodad",
      "ip -n " + hosts.receiver() + " addr add fe80::2/64 dev vprobe nodad",
  };
  for (const std::string& step : steps) ASSERT_TRUE(run(step)) << step;
  const uint16_t port = 5004;
  const std::unique_ptr<ProbeProcess> recv = ProbeProcess::command(TwoHosts::probeIn(
      hosts.receiver(),
      {"recv", "--local", "[::]:5004", "--rtcp-interval", "0.2", "--json", "--quiet"}));
  ASSERT_TRUE(recv->waitForError(kReady, kReadyTimeout));
  constexpr uint32_t kSsrc = 0x11C0CA1;
  constexpr uint16_t kPackets = 10;
  bool answered = false;
  inNamespace(hosts.sender(), [&] {
    const uint32_t scope = if_nametoindex("vprobe");
    ASSERT_NE(0u, scope);
    const sockaddr_in6 rtpTo = LinkLocalSocket::linkLocal("fe80::2", scope, port);
    const sockaddr_in6 rtcpTo = LinkLocalSocket::linkLocal("fe80::2", scope, port + 1);
    LinkLocalSocket rtp("fe80::a", scope);
    LinkLocalSocket rtcp("fe80::a", scope);
    LinkLocalSocket stranger("fe80::c", scope);
    ASSERT_TRUE(rtp.bound() && rtcp.bound() && stranger.bound()) << strerror(errno);
    for (uint16_t sequence = 0; sequence < kPackets; ++sequence) {
      ASSERT_TRUE(rtp.sendTo(rtpTo, rtpPacket(kSsrc, sequence)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(rtcp.sendTo(rtcpTo, senderReport(kSsrc, kPackets, false)));
    ASSERT_TRUE(stranger.sendTo(rtcpTo, senderReport(kSsrc, 100000, true)));
    // The periodic report about the stream comes back to the sender's own address.
    answered = rtcp.receives(2000);
    EXPECT_FALSE(stranger.receives(300));
  });
  recv->signal(SIGINT);
  const ProbeOutcome received = recv->finish(kRunTimeout);
  const json report = json::parse(received.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(report.is_object()) << received.out << received.err;
  EXPECT_TRUE(answered);
  EXPECT_EQ(kPackets, report["received"]);
  EXPECT_EQ(0, report["lost"]);
  EXPECT_EQ(kPackets, report["expected"]);
  EXPECT_GE(report["rtcp"]["ignored_reports"].get<int>(), 2);  // The stranger's SR and BYE.
  EXPECT_EQ(0, received.exitStatus) << received.err;
}

}  // namespace
}  // namespace test
}  // namespace quorin
