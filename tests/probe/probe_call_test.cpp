// SPDX-License-Identifier: Apache-2.0
// `rtp-probe serve` and `rtp-probe call` on loopback as a user runs them: a
// call of each profile carries every packet both ways and both ends agree;
// what a server that is left running must withstand: no answer from nobody,
// a refusal beyond --max-calls, silence to a wrong key and to a replayed
// hello, nothing but a small answer to a forged source, and no media for long
// to a client that died.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "wire/call_bodies.h"
#include "wire/call_message.h"
#include "wire/rtp_packet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kServing = "rtp-probe: serving calls on ";

// A server on a loopback port of its own, stopped by its pid.
struct Server {
  std::unique_ptr<ProbeProcess> process;
  std::string address;

  ProbeOutcome stop() {
    process->signal(SIGINT);
    return process->finish(kRunTimeout);
  }
};

Server startServer(const std::vector<std::string>& extra) {
  Server server;
  const uint16_t port = freeLoopbackPort(AF_INET);
  server.address = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> arguments = {"serve", "--local", server.address, "--quiet"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  server.process = std::make_unique<ProbeProcess>(arguments);
  EXPECT_TRUE(server.process->waitForError(kServing, kReadyTimeout)) << "the server did not start";
  return server;
}

ProbeOutcome call(const std::string& address, const std::vector<std::string>& extra) {
  std::vector<std::string> arguments = {"call", address, "--quiet"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return runProbe(arguments);
}

std::string keyFile(const std::string& name, const std::string& secret) {
  std::string path = testing::TempDir() + name + std::to_string(getpid());
  std::ofstream(path) << secret << '\n';
  return path;
}

// A UDP socket of the test on a loopback address, closed with it.
class TestSocket {
 public:
  explicit TestSocket(const char* address = "127.0.0.1", uint16_t port = 0) {
    mFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address, &local.sin_addr);
    mBound = bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
  }
  ~TestSocket() { close(mFd); }
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  bool bound() const { return mBound; }
  uint16_t port() const {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(mFd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }
  void sendTo(const std::vector<uint8_t>& bytes, const std::string& address) const {
    const size_t colon = address.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
    sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // The next datagram within `timeout`, or nothing.
  std::optional<std::vector<uint8_t>> receive(milliseconds timeout) const {
    pollfd wait{mFd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> bytes(65536);
    const ssize_t size = recv(mFd, bytes.data(), bytes.size(), 0);
    if (size < 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(size));
    return bytes;
  }

 private:
  int mFd = -1;
  bool mBound = false;
};

std::vector<uint8_t> helloOf(uint64_t callId, size_t padTo,
                             const rtp_probe::CallCookie& cookie = {}) {
  rtp_probe::HelloBody hello;
  hello.callId = callId;
  hello.durationMs = 10000;
  hello.cookie = cookie;
  return rtp_probe::buildCallMessage(rtp_probe::CallMessageType::kHello,
                                     rtp_probe::encodeHello(hello), padTo, std::nullopt);
}

struct ProfileCase {
  const char* profile;
  int payloadType;
  int clockRate;
  bool framed;
};

class ProbeCallProfileTest : public ::testing::TestWithParam<ProfileCase> {};

// Both ends count every packet of both streams, in the codec's own clock
// and payload type, and the server's line names the call as the client does.
TEST_P(ProbeCallProfileTest, CarriesEveryPacketBothWaysAndBothEndsAgree) {
  const ProfileCase& row = GetParam();
  Server server = startServer({"--json"});
  const ProbeOutcome client =
      call(server.address, {"--profile", row.profile, "--duration", "1", "--json"});
  const ProbeOutcome served = server.stop();
  ASSERT_EQ(0, client.exitStatus) << client.err << client.out;
  const json report = json::parse(client.out);
  EXPECT_EQ("ok", report["result"]);
  EXPECT_EQ(row.profile, report["profile"]);
  EXPECT_EQ(server.address, report["server"]);
  for (const char* direction : {"upstream", "downstream"}) {
    SCOPED_TRACE(direction);
    const json& stream = report[direction];
    ASSERT_TRUE(stream.is_object()) << client.out;
    EXPECT_EQ(row.payloadType, stream["payload_type"]);
    EXPECT_EQ(row.clockRate, stream["clock_rate"]);
    EXPECT_GT(stream["received"].get<int>(), 10);
    EXPECT_EQ(stream["sent"], stream["received"]);
    EXPECT_EQ(0, stream["lost"]);
    EXPECT_TRUE(stream["ipdv_ms"]["p99"].is_number());
    EXPECT_EQ(true, stream["owd_ms"]["needs_synchronised_clocks"]);
    EXPECT_EQ(row.framed, stream["frames"].is_object());
    // Of the three, G.113 rates PCMU only: Opus and video get no guess.
    const json& quality = stream["quality"];
    EXPECT_EQ(row.payloadType == 0, quality["mos_cq"].is_number()) << quality;
    if (row.payloadType == 0) {
      EXPECT_GT(quality["mos_cq"].get<double>(), 4.3);
    }
  }
  // The client's pings give its direction's estimate the round trip.
  if (row.payloadType == 0) {
    EXPECT_EQ(report["rtt_ms"]["p50"], report["downstream"]["quality"]["rtt_ms"]);
  }
  EXPECT_EQ(report["sent"], report["upstream"]["received"]);
  EXPECT_GT(report["rtt_ms"]["samples"].get<int>(), 0);
  EXPECT_LE(report["rtt_ms"]["p50"].get<double>(), report["rtt_ms"]["max"].get<double>());
  // Each end's sender reports were answered, with a round trip each.
  EXPECT_GT(report["rtt_ms"]["rtcp"]["samples"].get<int>(), 0) << client.out;

  const json line = json::parse(served.out);
  EXPECT_EQ("ok", line["result"]);
  EXPECT_EQ(report["local"], line["client"]);
  EXPECT_EQ(report["upstream"]["received"], line["upstream"]["received"]);
  EXPECT_EQ(report["downstream"]["received"], line["downstream"]["received"]);
  EXPECT_EQ(report["downstream"]["sent"], line["sent"]);
  EXPECT_GT(line["rtcp_rtt_ms"]["samples"].get<int>(), 0) << served.out;
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProbeCallProfileTest,
                         ::testing::Values(ProfileCase{"pcmu", 0, 8000, false},
                                           ProfileCase{"opus", 111, 48000, false},
                                           ProfileCase{"video", 96, 90000, true}),
                         [](const auto& row) { return std::string(row.param.profile); });

// The --csv of a call is a line per packet the client received.
TEST(ProbeCallTest, OneWayCallsCarryOneStream) {
  Server server = startServer({});
  const std::string csv = testing::TempDir() + "call" + std::to_string(getpid()) + ".csv";
  const ProbeOutcome up =
      call(server.address, {"--direction", "up", "--duration", "0.5", "--json"});
  const ProbeOutcome down =
      call(server.address, {"--direction", "down", "--duration", "0.5", "--json", "--csv", csv});
  server.stop();
  ASSERT_EQ(0, up.exitStatus) << up.err;
  ASSERT_EQ(0, down.exitStatus) << down.err;
  const json upReport = json::parse(up.out);
  const json downReport = json::parse(down.out);
  EXPECT_TRUE(upReport["downstream"].is_null());
  EXPECT_GT(upReport["upstream"]["received"].get<int>(), 0);
  EXPECT_TRUE(downReport["upstream"].is_null());
  EXPECT_EQ(0, downReport["sent"]);
  EXPECT_GT(downReport["downstream"]["received"].get<int>(), 0);
  std::ifstream lines(csv);
  int count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  EXPECT_EQ(downReport["downstream"]["received"].get<int>() + 1, count)
      << "a header and a line each";
}

TEST(ProbeCallTest, NoServerIsNoAnswerInThreeSeconds) {
  const std::string address = "127.0.0.1:" + std::to_string(freeLoopbackPort(AF_INET));
  const ProbeOutcome client = call(address, {"--duration", "1"});
  EXPECT_EQ(1, client.exitStatus);
  EXPECT_NE(std::string::npos, client.err.find("no answer from " + address + " in 3 s"))
      << client.err;
  EXPECT_TRUE(client.out.empty()) << client.out;
}

TEST(ProbeCallTest, CallsBeyondMaxCallsAreRefusedInOneLine) {
  Server server = startServer({"--max-calls", "1"});
  ProbeProcess first({"call", server.address, "--duration", "3", "--quiet"});
  ASSERT_TRUE(server.process->waitForError("admitted", kReadyTimeout)) << "no first call";
  const ProbeOutcome second = call(server.address, {"--duration", "1"});
  EXPECT_EQ(1, second.exitStatus);
  EXPECT_EQ("rtp-probe: refused: server busy (1 calls)\n", second.err);
  EXPECT_EQ(0, first.finish(kRunTimeout).exitStatus);
  const ProbeOutcome served = server.stop();
  EXPECT_NE(std::string::npos, served.err.find("1 calls ok, 0 ended otherwise, 1 refused"))
      << served.err;
}

// A wrong key gets silence; so does a signed hello the second time it comes.
TEST(ProbeCallTest, WrongKeyAndReplayedHelloGetNoAnswer) {
  const std::string key = keyFile("right", "0123456789abcdef0123456789abcdef");
  const std::string wrong = keyFile("wrong", "fedcba9876543210fedcba9876543210");
  const std::string tooShort = keyFile("short", "0123456789abcdef0123456789abcde");
  const ProbeOutcome badInput = call("127.0.0.1:9", {"--key-file", tooShort});
  EXPECT_EQ(2, badInput.exitStatus);
  EXPECT_NE(std::string::npos, badInput.err.find("has 31 characters, at least 32")) << badInput.err;
  Server server = startServer({"--key-file", key});
  EXPECT_EQ(0, call(server.address, {"--key-file", key, "--duration", "0.3"}).exitStatus);
  const ProbeOutcome refused = call(server.address, {"--key-file", wrong, "--duration", "0.3"});
  EXPECT_EQ(1, refused.exitStatus);
  EXPECT_NE(std::string::npos, refused.err.find("no answer from " + server.address + " in 3 s"));

  // A hello the client signed, caught on its way.
  TestSocket catcher;
  ProbeProcess signer(
      {"call", "127.0.0.1:" + std::to_string(catcher.port()), "--key-file", key, "--quiet"});
  const std::optional<std::vector<uint8_t>> hello = catcher.receive(milliseconds(5000));
  signer.signal(SIGINT);
  signer.finish(kRunTimeout);
  ASSERT_TRUE(hello) << "the client sent no hello";
  TestSocket attacker;
  attacker.sendTo(*hello, server.address);
  EXPECT_TRUE(attacker.receive(milliseconds(2000))) << "the first copy is a fresh hello";
  attacker.sendTo(*hello, server.address);
  EXPECT_FALSE(attacker.receive(milliseconds(500))) << "the replay was answered";

  const ProbeOutcome served = server.stop();
  std::smatch failed;
  ASSERT_TRUE(std::regex_search(served.err, failed, std::regex("([0-9]+) messages failed")))
      << served.err;
  // Every hello of the wrong key, and the replay.
  EXPECT_GE(std::stoi(failed[1]), 2);
}

// A hello whose source is a victim's draws only answers no larger than
// itself, none at all when it is shorter than a client pads it, and never
// media.
TEST(ProbeCallTest, ForgedSourceGetsNoMediaAndNoLargerAnswer) {
  Server server = startServer({});
  TestSocket victim("127.0.0.2");
  ASSERT_TRUE(victim.bound());
  const std::vector<uint8_t> padded = helloOf(7, rtp_probe::kCallHelloSize);
  const std::vector<uint8_t> small = helloOf(8, 0);
  rtp_probe::CallCookie forged{};
  forged.fill(0x5a);
  const std::vector<uint8_t> guessed = helloOf(9, rtp_probe::kCallHelloSize, forged);
  victim.sendTo(small, server.address);
  EXPECT_FALSE(victim.receive(milliseconds(300))) << "an answer to an unpadded hello";
  for (const std::vector<uint8_t>& request : {padded, guessed}) {
    victim.sendTo(request, server.address);
    const std::optional<std::vector<uint8_t>> answer = victim.receive(milliseconds(2000));
    ASSERT_TRUE(answer);
    EXPECT_LE(answer->size(), request.size());
    EXPECT_TRUE(rtp_probe::isCallMessage(answer->data(), answer->size()));
  }
  EXPECT_FALSE(victim.receive(milliseconds(1000))) << "the server sent more than its answers";
  const ProbeOutcome served = server.stop();
  EXPECT_EQ(std::string::npos, served.err.find("admitted")) << served.err;
}

// Once its client is gone, the server's media to its address stops within
// 3 s: the test takes the dead client's port and listens.
TEST(ProbeCallTest, MediaStopsWithinThreeSecondsOfAKilledClient) {
  Server server = startServer({});
  const std::string local = "127.0.0.1:" + std::to_string(freeLoopbackPort(AF_INET));
  ProbeProcess client({"call", server.address, "--local", local, "--duration", "30", "--quiet"});
  ASSERT_TRUE(server.process->waitForError(" admitted", kReadyTimeout));
  client.signal(SIGKILL);
  const auto killed = steady_clock::now();
  client.finish(kRunTimeout);
  TestSocket listener("127.0.0.1", static_cast<uint16_t>(std::stoi(local.substr(10))));
  ASSERT_TRUE(listener.bound());
  auto lastMedia = killed;
  // Bounded: a server that never stops fails at the deadline.
  const auto deadline = killed + std::chrono::seconds(10);
  while (steady_clock::now() < deadline) {
    const std::optional<std::vector<uint8_t>> datagram = listener.receive(milliseconds(1500));
    if (!datagram) break;
    if (rtp_probe::parseRtpPacket(datagram->data(), datagram->size())) {
      lastMedia = steady_clock::now();
    }
  }
  EXPECT_LT(lastMedia - killed, std::chrono::seconds(3));
  EXPECT_TRUE(server.process->waitForError(", silent:", milliseconds(5000)));
  server.stop();
}

// --max-rate caps a video call to what is left and refuses any other that
// would pass it; a call the server sends nothing for takes none of it.
TEST(ProbeCallTest, MaxRateCapsVideoAndRefusesTheRest) {
  struct RateCase {
    const char* name;
    const char* maxRate;
    std::vector<std::string> call;
    int exitStatus;
    const char* refusal;  // Empty: admitted.
    int cappedKbps;
  } cases[] = {
      {"video capped", "1", {"--profile", "video", "--bitrate", "2.5"}, 0, "", 1000},
      {"pcmu refused",
       "0.05",
       {"--profile", "pcmu"},
       1,
       "rtp-probe: refused: server at its rate limit (0.05 Mbit/s)\n",
       0},
      {"upstream only", "0.05", {"--profile", "video", "--direction", "up"}, 0, "", 0},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Server server = startServer({"--max-rate", c.maxRate});
    std::vector<std::string> arguments = c.call;
    arguments.insert(arguments.end(), {"--duration", "1", "--json"});
    const ProbeOutcome client = call(server.address, arguments);
    server.stop();
    EXPECT_EQ(c.exitStatus, client.exitStatus) << client.err;
    if (*c.refusal != '\0') {
      EXPECT_EQ(c.refusal, client.err);
      continue;
    }
    const json report = json::parse(client.out);
    if (c.cappedKbps == 0) {
      EXPECT_TRUE(report["rate_capped_kbps"].is_null());
      continue;
    }
    EXPECT_EQ(c.cappedKbps, report["rate_capped_kbps"]);
    // Over the second of the call and the server's margin to its end.
    const double megabits = report["downstream"]["bytes"].get<double>() * 8 / 1e6;
    EXPECT_LT(megabits, 1.5 * c.cappedKbps / 1000.0) << "the server sent beyond its cap";
    EXPECT_GT(report["upstream"]["bytes"].get<double>() * 8 / 1e6, 2.0) << "the client's own";
  }
}

// A flood of hellos, each costing the server a cookie, leaves a call in
// progress every packet at its rate.
TEST(ProbeCallTest, FloodOfHellosLeavesACallAtItsRate) {
  Server server = startServer({});
  ProbeProcess caller({"call", server.address, "--duration", "2", "--json", "--quiet"});
  ASSERT_TRUE(server.process->waitForError(" admitted", kReadyTimeout));
  std::atomic<bool> flooding{true};
  uint64_t flooded = 0;
  std::thread flood([&] {
    TestSocket attacker;
    // Paced at about 20,000 a second: a flood from another host takes none
    // of this host's CPU, which an unpaced loop here would.
    for (uint64_t id = 1; flooding.load(); ++id, ++flooded) {
      attacker.sendTo(helloOf(id, rtp_probe::kCallHelloSize), server.address);
      if (id % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const ProbeOutcome client = caller.finish(kRunTimeout);
  flooding.store(false);
  flood.join();
  server.stop();
  // Lateness on a loaded machine is not the flood's doing: the counts are.
  ASSERT_LE(client.exitStatus, 1) << client.err;
  ASSERT_FALSE(client.out.empty()) << "no report; the call said: " << client.err;
  const json report = json::parse(client.out);
  ASSERT_EQ("ok", report["result"]) << client.err;
  EXPECT_GT(flooded, 5000u) << "too small a flood to show anything";
  // 50 packets a second for 2 s each way, none lost.
  EXPECT_GE(report["sent"].get<int>(), 100);
  EXPECT_EQ(report["sent"], report["upstream"]["received"]);
  EXPECT_GE(report["downstream"]["sent"].get<int>(), 100);
  EXPECT_EQ(report["downstream"]["sent"], report["downstream"]["received"]);
}

// Over IPv6, to a dual-stack server, and to a server named rather than
// numbered.
TEST(ProbeCallTest, CallsOverIpv6AndToAHostName) {
  const uint16_t port6 = freeLoopbackPort(AF_INET6);
  ProbeProcess server6({"serve", "--local", "[::1]:" + std::to_string(port6), "--quiet"});
  ASSERT_TRUE(server6.waitForError(kServing, kReadyTimeout));
  const ProbeOutcome overIpv6 =
      call("[::1]:" + std::to_string(port6), {"--duration", "0.5", "--json"});
  server6.signal(SIGINT);
  server6.finish(kRunTimeout);
  ASSERT_EQ(0, overIpv6.exitStatus) << overIpv6.err;
  EXPECT_EQ(0u, json::parse(overIpv6.out)["local"].get<std::string>().find("[::1]:"));

  // A dual-stack server takes an IPv4 client's RTCP as the client's own.
  const uint16_t dualPort = freeLoopbackPort(AF_INET6);
  ProbeProcess dual({"serve", "--local", "[::]:" + std::to_string(dualPort), "--quiet"});
  ASSERT_TRUE(dual.waitForError(kServing, kReadyTimeout));
  const ProbeOutcome mapped =
      call("127.0.0.1:" + std::to_string(dualPort), {"--duration", "0.5", "--json"});
  dual.signal(SIGINT);
  EXPECT_NE(std::string::npos, dual.finish(kRunTimeout).err.find("[::ffff:127.0.0.1]:"));
  ASSERT_EQ(0, mapped.exitStatus) << mapped.err;
  EXPECT_GT(json::parse(mapped.out)["rtt_ms"]["rtcp"]["samples"].get<int>(), 0) << mapped.out;

  Server server = startServer({});
  const std::string named = "localhost" + server.address.substr(server.address.rfind(':'));
  const ProbeOutcome byName = call(named, {"--duration", "0.5", "--json"});
  server.stop();
  ASSERT_EQ(0, byName.exitStatus) << byName.err;
  EXPECT_EQ(named, json::parse(byName.out)["server"]);
}

// The messages of a call as one side sends them, decoded from what came.
std::optional<rtp_probe::CallMessage> controlFrom(const TestSocket& socket, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    const std::optional<std::vector<uint8_t>> bytes = socket.receive(left);
    if (!bytes) return std::nullopt;
    if (auto message = rtp_probe::parseCallMessage(bytes->data(), bytes->size())) return message;
  }
  return std::nullopt;
}

// A copy of an admitted hello, sent from the client's own address once its
// call is over, starts nothing: no second call, no media to that address.
TEST(ProbeCallTest, HelloOfAnEndedCallStartsNothing) {
  Server server = startServer({});
  TestSocket client;
  client.sendTo(helloOf(11, rtp_probe::kCallHelloSize), server.address);
  const std::optional<rtp_probe::CallMessage> cookie = controlFrom(client, milliseconds(2000));
  ASSERT_TRUE(cookie && cookie->type == rtp_probe::CallMessageType::kCookie);
  const std::vector<uint8_t> admitted =
      helloOf(11, rtp_probe::kCallHelloSize, rtp_probe::decodeCookie(cookie->body)->cookie);
  client.sendTo(admitted, server.address);
  std::optional<rtp_probe::CallMessage> answer = controlFrom(client, milliseconds(2000));
  ASSERT_TRUE(answer && answer->type == rtp_probe::CallMessageType::kAccept);
  rtp_probe::EndBody end;
  end.callId = 11;
  client.sendTo(rtp_probe::buildCallMessage(rtp_probe::CallMessageType::kEnd,
                                            rtp_probe::encodeEnd(end), 0, std::nullopt),
                server.address);
  do {
    answer = controlFrom(client, milliseconds(2000));
  } while (answer && answer->type != rtp_probe::CallMessageType::kFigures);
  ASSERT_TRUE(answer) << "no figures for the end";
  rtp_probe::AckBody ack;
  ack.callId = 11;
  client.sendTo(rtp_probe::buildCallMessage(rtp_probe::CallMessageType::kAck,
                                            rtp_probe::encodeAck(ack), 0, std::nullopt),
                server.address);
  ASSERT_TRUE(server.process->waitForError(", ok:", milliseconds(5000))) << "the call did not end";
  while (client.receive(milliseconds(300))) {
  }
  client.sendTo(admitted, server.address);
  EXPECT_FALSE(client.receive(milliseconds(1000))) << "the copy drew an answer or media";
  const ProbeOutcome served = server.stop();
  EXPECT_NE(std::string::npos, served.err.find("1 calls ok, 0 ended otherwise")) << served.err;
}

}  // namespace
}  // namespace test
}  // namespace quorin
