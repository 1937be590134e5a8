// SPDX-License-Identifier: Apache-2.0
// Interface binding against real interfaces: a veth pair in a network
// namespace of the test's own, entered by the test thread for the set-up.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/netns.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <memory>
#include <string>

namespace quorin {
namespace test {
namespace {

constexpr const char* kShortVeth = "swveth0";
constexpr const char* kLongVeth = "swveth012345678";  // 15 characters, the longest name

class SetupNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "creating a network namespace and veth pair needs root";
    std::string error;
    netns = ScopedNetns::create(kShortVeth, kLongVeth, &error);
    if (!netns) GTEST_SKIP() << "no network namespace for the test: " << error;
  }

  // A first set of a socket created inside the namespace on 192.0.2.1,
  // connected to 192.0.2.2 (nothing is sent), bound to `ifname`.
  int setUpInside(const std::string& ifname) {
    Sock_param param = loopbackRecord(Family::kV4, 5004);
    inet_pton(AF_INET, "192.0.2.1", param.local_ip);
    inet_pton(AF_INET, "192.0.2.2", param.peer_ip);
    setIfname(param, ifname);
    param.tx_queue_mark = 0xC0000000u;
    EXPECT_TRUE(netns->runInside([&] { wrapper->setParam(param); }));
    return paramOf(*wrapper).sockfd;
  }

  std::unique_ptr<ScopedNetns> netns;
  LogCapture log;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
};

TEST_F(SetupNetnsTest, CreatedSocketIsBoundToTheVethAndConnected) {
  const int fd = setUpInside(kShortVeth);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kShortVeth, boundDevice(fd));
  EXPECT_EQ(5004, peerPortOf(fd));
  EXPECT_EQ(static_cast<int>(0xC0000000u), intOption(fd, SOL_SOCKET, SO_MARK));
  EXPECT_TRUE(log.contains(withFd("set ifname: size=7 sockfd={fd} str=swveth0:swveth0\n", fd)));
  EXPECT_TRUE(assertionMessages(log).empty());
  EXPECT_EQ(0u, log.countPrefix("setUdpConnect: socket connect failed"));
}

TEST_F(SetupNetnsTest, NameFillingAllSixteenBytesIsBoundAsItsFirstFifteen) {
  const std::string sixteen = std::string(kLongVeth) + "X";
  const int fd = setUpInside(sixteen);
  EXPECT_EQ(kLongVeth, boundDevice(fd));
  // The line shows the field's 16 bytes and no byte beyond them.
  EXPECT_TRUE(log.contains(
      withFd("set ifname: size=16 sockfd={fd} str=" + sixteen + ":" + kLongVeth + "\n", fd)));
  EXPECT_TRUE(assertionMessages(log).empty());
  EXPECT_EQ(5004, peerPortOf(fd));
}

TEST_F(SetupNetnsTest, InterfaceOfTheNamespaceIsUnknownOutsideIt) {
  UdpPeer peer(Family::kV4);
  Sock_param param = loopbackRecord(Family::kV4, peer.port());
  setIfname(param, kLongVeth);
  wrapper->setParam(param);
  EXPECT_EQ(std::vector<std::string>{"setSock: socket SO_BINDTODEVICE failed No such device(19)"},
            assertionMessages(log));
}

}  // namespace
}  // namespace test
}  // namespace quorin
