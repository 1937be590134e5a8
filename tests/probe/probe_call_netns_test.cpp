// SPDX-License-Identifier: Apache-2.0
// A call between two hosts: the client in one network namespace, the server
// in another, and the only route between them the test relay, whose front
// socket lives on the client's loopback and whose back socket on the
// server's, dropping 2% of what goes up and 5% of what comes down, with
// delay and jitter each way. Each direction's loss in the call's report must
// be the relay's count of the RTP datagrams it dropped, for each profile, and
// the server must answer the relay's port, not the client's. Needs root;
// skipped with a reason otherwise.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "testkit/udp_relay.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr uint16_t kServerPort = 5000;

bool run(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two namespaces with nothing but their loopback, removed when the object goes.
class TwoHosts {
 public:
  TwoHosts() {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(getpid()) + "_" + std::to_string(counter++);
    mClient = "pcallc" + tag;
    mServer = "pcalls" + tag;
  }
  ~TwoHosts() {
    run("ip netns del " + mClient);
    run("ip netns del " + mServer);
  }
  TwoHosts(const TwoHosts&) = delete;
  TwoHosts& operator=(const TwoHosts&) = delete;

  // Empty on success, else the step that failed.
  std::string create() {
    for (const std::string& step :
         {"ip netns add " + mClient, "ip netns add " + mServer,
          "ip -n " + mClient + " link set lo up", "ip -n " + mServer + " link set lo up"}) {
      if (!run(step)) return step;
    }
    return std::string();
  }

  static std::unique_ptr<ProbeProcess> probeIn(const std::string& netns,
                                               const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"ip", "netns", "exec", netns, RTP_PROBE_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return ProbeProcess::command(command);
  }

  const std::string& client() const { return mClient; }
  const std::string& server() const { return mServer; }

 private:
  std::string mClient;
  std::string mServer;
};

// The RTP datagrams the relay dropped one way: what a receiver must count lost.
uint64_t droppedRtp(const testkit::DirectionTruth& truth) {
  uint64_t count = 0;
  for (const testkit::DroppedDatagram& dropped : truth.droppedDatagrams) {
    if (dropped.sequence >= 0) ++count;
  }
  return count;
}

class ProbeCallNetnsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string failed = hosts.create();
    if (!failed.empty()) GTEST_SKIP() << "no namespaces for the test: " << failed;
  }

  TwoHosts hosts;
};

TEST_P(ProbeCallNetnsTest, EachDirectionLosesWhatTheRelayDroppedThroughARewrittenPort) {
  const std::unique_ptr<ProbeProcess> server = TwoHosts::probeIn(
      hosts.server(),
      {"serve", "--local", "127.0.0.1:" + std::to_string(kServerPort), "--json", "--quiet"});
  ASSERT_TRUE(server->waitForError("rtp-probe: serving calls on ", kReadyTimeout));

  testkit::RelayConfig config;
  config.frontNetns = hosts.client();
  config.backNetns = hosts.server();
  config.target.port = kServerPort;
  config.seed = 26;
  config.forward.lossProbability = 0.02;
  config.forward.delay = milliseconds(20);
  config.forward.jitter = milliseconds(20);
  config.reverse.lossProbability = 0.05;
  config.reverse.delay = milliseconds(30);
  config.reverse.jitter = milliseconds(30);
  testkit::UdpRelay relay(config);

  const std::unique_ptr<ProbeProcess> client = TwoHosts::probeIn(
      hosts.client(), {"call", "127.0.0.1:" + std::to_string(relay.port()), "--profile", GetParam(),
                       "--duration", "2", "--json", "--quiet"});
  const ProbeOutcome called = client->finish(kRunTimeout);
  relay.stop();
  server->signal(SIGINT);
  const ProbeOutcome served = server->finish(kRunTimeout);
  ASSERT_EQ(1, called.exitStatus) << "the relay's loss must fail the call: " << called.err;
  const json report = json::parse(called.out);
  ASSERT_EQ("ok", report["result"]) << called.out;

  const testkit::RelayTruth truth = relay.truth();
  ASSERT_EQ(0u, truth.forward.unrecordedDrops);
  ASSERT_EQ(0u, truth.reverse.unrecordedDrops);
  ASSERT_EQ(0u, truth.forward.ownLoss.total() - truth.forward.ownLoss.pendingAtStop);
  ASSERT_EQ(0u, truth.reverse.ownLoss.total() - truth.reverse.ownLoss.pendingAtStop);
  const uint64_t up = droppedRtp(truth.forward);
  const uint64_t down = droppedRtp(truth.reverse);
  EXPECT_GT(up + down, 0u) << "the seed dropped nothing";
  EXPECT_EQ(up, report["upstream"]["lost"].get<uint64_t>());
  EXPECT_EQ(down, report["downstream"]["lost"].get<uint64_t>());
  EXPECT_EQ(report["sent"].get<uint64_t>() - up, report["upstream"]["received"].get<uint64_t>());
  EXPECT_EQ(report["downstream"]["sent"].get<uint64_t>() - down,
            report["downstream"]["received"].get<uint64_t>());
  // The relay's delays are in the round trip.
  EXPECT_GE(report["rtt_ms"]["p50"].get<double>(), 50.0);
  ASSERT_TRUE(report["rtt_ms"]["rtcp"]["min"].is_number()) << called.out;
  EXPECT_GE(report["rtt_ms"]["rtcp"]["min"].get<double>(), 50.0);

  // The server saw the relay's back socket, and its media went there.
  const json line = json::parse(served.out);
  EXPECT_EQ("ok", line["result"]);
  EXPECT_NE(report["local"], line["client"]);
  EXPECT_EQ(down, line["downstream"]["lost"].get<uint64_t>());
  EXPECT_EQ(up, line["upstream"]["lost"].get<uint64_t>());
}

INSTANTIATE_TEST_SUITE_P(Profiles, ProbeCallNetnsTest, ::testing::Values("pcmu", "opus", "video"),
                         [](const auto& row) { return std::string(row.param); });

}  // namespace
}  // namespace test
}  // namespace quorin
