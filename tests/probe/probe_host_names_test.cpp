// SPDX-License-Identifier: Apache-2.0
// Host names in the address options, looked up as a user's system looks them
// up. Each probe runs in a mount namespace of its own whose /etc/hosts names
// the loopback addresses and whose name service is that file alone, so that
// no lookup leaves the machine and an unknown name is unknown at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "probe_report_json.h"
#include "support/udp_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;

class ProbeHostNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
    if (system("command -v unshare >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare is missing";
    char pattern[] = "/tmp/probe-hosts-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    mDirectory = pattern;
    std::ofstream(mDirectory + "/hosts") << "127.0.0.1 probe-v4\n"
                                            "::1 probe-v6\n"
                                            "127.0.0.1 probe-both\n"
                                            "::1 probe-both\n";
    std::ofstream(mDirectory + "/nsswitch.conf") << "hosts: files\n";
  }

  void TearDown() override {
    if (mDirectory.empty()) return;
    std::remove((mDirectory + "/hosts").c_str());
    std::remove((mDirectory + "/nsswitch.conf").c_str());
    rmdir(mDirectory.c_str());
  }

  // The probe with `arguments`, under the namespace's names.
  ProbeOutcome probe(const std::vector<std::string>& arguments) const {
    const std::string mountNames =
        "mount --bind \"$0/hosts\" /etc/hosts && "
        "mount --bind \"$0/nsswitch.conf\" /etc/nsswitch.conf && exec \"$@\"";
    std::vector<std::string> command{"unshare",  "--mount",  "sh",          "-c",
                                     mountNames, mDirectory, RTP_PROBE_PATH};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return ProbeProcess::command(command)->finish(kRunTimeout);
  }

  std::string mDirectory;
};

std::string portText(uint16_t port) { return std::to_string(port); }

// The name gives the address of the family asked for, else the one it has.
TEST_F(ProbeHostNamesTest, SendTakesTheNamesAddressOfThePreferredFamily) {
  struct Case {
    std::vector<std::string> before;  // Options before the subcommand.
    const char* name;
    Family family;  // Where the packets must go.
  };
  const Case cases[] = {
      {{}, "probe-both", Family::kV4},
      {{"--ipv6"}, "probe-both", Family::kV6},
      {{}, "probe-v6", Family::kV6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer peer(c.family);
    std::vector<std::string> arguments = c.before;
    const std::vector<std::string> run{"send",    "--peer", c.name + (":" + portText(peer.port())),
                                       "--count", "3",      "--no-rtcp",
                                       "--json",  "--quiet"};
    arguments.insert(arguments.end(), run.begin(), run.end());
    const ProbeOutcome outcome = probe(arguments);
    ASSERT_EQ(0, outcome.exitStatus) << outcome.err;
    const std::string expected = c.family == Family::kV6 ? "[::1]:" + portText(peer.port())
                                                         : "127.0.0.1:" + portText(peer.port());
    EXPECT_EQ(expected, wholeReport(outcome)["peer"]);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(peer.receive()) << "datagram " << i;
  }
}

// A name beside an IPv6 address takes IPv6, so that both ends of the socket
// are of one family.
TEST_F(ProbeHostNamesTest, ReceiverNameFollowsTheFamilyOfItsPeer) {
  const uint16_t port = freeLoopbackPort(AF_INET6);
  const ProbeOutcome outcome = probe({"recv", "--local", "probe-both:" + portText(port), "--peer",
                                      "[::1]:" + portText(freeLoopbackPort(AF_INET6)), "--duration",
                                      "0.1", "--no-rtcp", "--json", "--quiet"});
  EXPECT_EQ("[::1]:" + portText(port), wholeReport(outcome)["local"]) << outcome.err;
}

TEST_F(ProbeHostNamesTest, NameThatCannotServeIsOneLineWithStatus2) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"send", "--peer", "nosuch:5004"},
       "rtp-probe: --peer: 'nosuch:5004': host name 'nosuch' is not known"},
      {{"recv", "--local", "nosuch.example:5004"},
       "rtp-probe: --local: 'nosuch.example:5004': host name 'nosuch.example' is not known"},
      {{"--ipv6", "send", "--peer", "probe-v4:5004"},
       "rtp-probe: --ipv6: --peer 'probe-v4:5004' has no IPv6 address"},
      {{"recv", "--local", "probe-v6:5004", "--peer", "127.0.0.1:5006"},
       "rtp-probe: --peer: '127.0.0.1:5006' is not of the family of --local 'probe-v6:5004'"},
      {{"send", "--peer", "probe_v4:5004"},
       "rtp-probe: --peer: 'probe_v4:5004': 'probe_v4' is neither an address nor a host name"},
      {{"recv", "--local", "127.0.0.1:5004", "--metrics", "nosuch:9464"},
       "rtp-probe: --metrics: 'nosuch:9464': host name 'nosuch' is not known"},
      {{"send", "--peer", "probe-v4:0"},
       "rtp-probe: --peer: 'probe-v4:0': port 0 is outside "
       "1..65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ProbeOutcome outcome = probe(c.arguments);
    EXPECT_EQ(2, outcome.exitStatus);
    EXPECT_EQ(c.message + "\n", outcome.err);
    EXPECT_EQ("", outcome.out);
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
