// SPDX-License-Identifier: Apache-2.0
// What a first set leaves on the socket, read back from the kernel: the
// traffic class seen on received packets, priority, mode, buffer sizes,
// interface or network binding, mark and peer; and what it leaves alone on an
// adopted socket.
#include <NetdClient.h>
#include <SocketWrapper.h>
#include <cutils/qtaguid.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/loopback_route.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

constexpr uint32_t kTxQueueMark = 0xC0000000u;

int defaultOption(Family family, int option) {
  const int fd = socket(addressFamily(family), SOCK_DGRAM, 0);
  const int value = intOption(fd, SOL_SOCKET, option);
  close(fd);
  return value;
}

int procInt(const char* path) {
  std::ifstream in(path);
  int value = -1;
  in >> value;
  return value;
}

class SetupOptionsTest : public ::testing::Test {
 protected:
  // Runs a first set with `param` and returns the descriptor in force.
  int setUp(const Sock_param& param) {
    EXPECT_EQ(0, wrapper->setParam(param));
    return paramOf(*wrapper).sockfd;
  }
  long sendOne() {
    android::sp<android::ABuffer> buffer = new android::ABuffer(12);
    return wrapper->writeSock(buffer);
  }

  LogCapture log;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
};

TEST_F(SetupOptionsTest, TrafficClassIsSeenOnReceivedPackets) {
  const struct {
    Family family;
    uint32_t dscp;
    int seen;
    const char* logged;
  } kCases[] = {
      {Family::kV4, 46, 0xB8, "set ToS val: 0x2e\n"}, {Family::kV6, 46, 184, "set ToS val: 0x2e\n"},
      {Family::kV4, 64, 0, "set ToS val: 0x40\n"},    {Family::kV4, 0, 0, "set ToS val: 0x0\n"},
      {Family::kV6, 63, 252, "set ToS val: 0x3f\n"},  {Family::kV4, 1, 4, "set ToS val: 0x1\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << familyName(c.family) << " dscp " << c.dscp);
    wrapper = new SocketWrapper();
    log.clear();
    UdpPeer peer(c.family, /*recordTrafficClass=*/true);
    Sock_param param = loopbackRecord(c.family, peer.port());
    param.dscp = c.dscp;
    setUp(param);
    EXPECT_EQ(12, sendOne());
    auto datagram = peer.receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(c.seen, datagram->trafficClass);
    EXPECT_EQ(1u, log.count(c.logged));
    EXPECT_TRUE(assertionMessages(log).empty());
  }
}

TEST_F(SetupOptionsTest, MappedIpv4PeerOfAnIpv6SocketIsMarkedToo) {
  UdpPeer peer(Family::kV4, /*recordTrafficClass=*/true);
  Sock_param param = loopbackRecordOver(kLoopbackRoutes[2], peer.port());
  param.dscp = 46;
  const int fd = setUp(param);
  EXPECT_EQ(peer.port(), peerPortOf(fd));
  EXPECT_EQ(12, sendOne());
  auto datagram = peer.receive();
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(0xB8, datagram->trafficClass);
  EXPECT_EQ(184, intOption(fd, IPPROTO_IPV6, IPV6_TCLASS));
  EXPECT_TRUE(assertionMessages(log).empty());
}

TEST_F(SetupOptionsTest, PriorityModeBuffersAndPeerAreReadBack) {
  const int wmemMax = procInt("/proc/sys/net/core/wmem_max");
  const int rmemMax = procInt("/proc/sys/net/core/rmem_max");
  const struct {
    Family family;
    uint32_t cos;
    bool isBlock;
    int32_t sendSize, recvSize;
    int sndbuf, rcvbuf;  // what the kernel reports: the value it doubled, or -1 for its default
  } kCases[] = {
      {Family::kV4, 3, false, 8192, 16384, 16384, 32768},
      {Family::kV6, 6, true, 12288, 8192, 24576, 16384},
      {Family::kV4, 0, true, 0, 0, -1, -1},
      // A negative size is handed on; the kernel reads it as huge and clamps it.
      {Family::kV6, 1, false, -1, -1, 2 * wmemMax, 2 * rmemMax},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << familyName(c.family) << " cos " << c.cos);
    wrapper = new SocketWrapper();
    UdpPeer peer(c.family);
    Sock_param param = loopbackRecord(c.family, peer.port());
    param.cos = c.cos;
    param.isBlock = c.isBlock;
    param.sendBufferSize = c.sendSize;
    param.recvBufferSize = c.recvSize;
    const int fd = setUp(param);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(static_cast<int>(c.cos), intOption(fd, SOL_SOCKET, SO_PRIORITY));
    EXPECT_EQ(!c.isBlock, (statusFlags(fd) & O_NONBLOCK) != 0);
    EXPECT_EQ(c.sndbuf < 0 ? defaultOption(c.family, SO_SNDBUF) : c.sndbuf,
              intOption(fd, SOL_SOCKET, SO_SNDBUF));
    EXPECT_EQ(c.rcvbuf < 0 ? defaultOption(c.family, SO_RCVBUF) : c.rcvbuf,
              intOption(fd, SOL_SOCKET, SO_RCVBUF));
    EXPECT_EQ(peer.port(), peerPortOf(fd));
    EXPECT_NE(0, localPortOf(fd));
    EXPECT_EQ(SOCK_DGRAM, intOption(fd, SOL_SOCKET, SO_TYPE));
    EXPECT_EQ(IPPROTO_UDP, intOption(fd, SOL_SOCKET, SO_PROTOCOL));
    EXPECT_TRUE(assertionMessages(log).empty());
  }
}

TEST_F(SetupOptionsTest, CreatedSocketIsBoundToTheLocalPortGiven) {
  UdpPeer peer(Family::kV6);
  const uint16_t localPort = recentlyFreePort(Family::kV6);
  const int fd = setUp(loopbackRecord(Family::kV6, peer.port(), localPort));
  EXPECT_EQ(localPort, localPortOf(fd));
  EXPECT_EQ(AF_INET6, intOption(fd, SOL_SOCKET, SO_DOMAIN));
}

constexpr unsigned kLoNetwork = 0x51;
constexpr unsigned kUnknownNetwork = 0x77;

// A few rows, their fields in the order a row reads.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
struct BindingCase {
  const char* name;
  const char* ifname;
  uint32_t networkId;
  uint32_t txQueueMark;
  bool needsRoot;  // setting SO_MARK needs CAP_NET_ADMIN
  const char* device;
  int mark;
  std::vector<std::string> lines;  // of the branch, "{fd}" standing for the descriptor
};

const BindingCase kBindingCases[] = {
    {"Interface", "lo", 0, 0, false, "lo", 0, {"set ifname: size=2 sockfd={fd} str=lo:lo\n"}},
    {"InterfaceAndQueueMark",
     "lo",
     0,
     kTxQueueMark,
     true,
     "lo",
     static_cast<int>(kTxQueueMark),
     {"set ifname: size=2 sockfd={fd} str=lo:lo\n"}},
    {"InterfaceOtherMarkIgnored",
     "lo",
     0,
     kTxQueueMark | 1,
     false,
     "lo",
     0,
     {"set ifname: size=2 sockfd={fd} str=lo:lo\n"}},
    {"InterfaceWinsOverNetwork",
     "lo",
     kUnknownNetwork,
     0,
     false,
     "lo",
     0,
     {"set ifname: size=2 sockfd={fd} str=lo:lo\n"}},
    {"RegisteredNetwork",
     "",
     kLoNetwork,
     kTxQueueMark,
     false,
     "lo",
     0,
     {"set network_id: 0x51, sockfd={fd}, uid=4321\n"}},
    {"UnknownNetworkFallsBackToMark",
     "",
     kUnknownNetwork,
     0,
     true,
     "",
     0x77,
     {"set network_id: 0x77, sockfd={fd}, uid=4321\n", "setNetworkForSocket fail maybe J6 md\n"}},
    {"Neither", "", 0, kTxQueueMark, false, "", 0, {"skip to set network_id/ifname <= 0\n"}},
};

void PrintTo(const BindingCase& c, std::ostream* out) { *out << c.name; }

class SetupBindingTest : public SetupOptionsTest,
                         public ::testing::WithParamInterface<BindingCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, quorin_net_register(kLoNetwork, "lo"));
    quorin_net_unregister(kUnknownNetwork);
  }
  void TearDown() override { quorin_net_unregister(kLoNetwork); }
};

TEST_P(SetupBindingTest, InterfaceNetworkAndMarkBranches) {
  const BindingCase& c = GetParam();
  if (c.needsRoot && !isRoot()) GTEST_SKIP() << "setting SO_MARK needs root";
  UdpPeer peer(Family::kV4);
  Sock_param param = loopbackRecord(Family::kV4, peer.port());
  setIfname(param, c.ifname);
  param.network_id = c.networkId;
  param.tx_queue_mark = c.txQueueMark;
  param.uid = 4321;
  log.clear();
  const int fd = setUp(param);
  EXPECT_EQ(c.device, boundDevice(fd));
  EXPECT_EQ(c.mark, intOption(fd, SOL_SOCKET, SO_MARK));
  EXPECT_EQ(peer.port(), peerPortOf(fd)) << "connected in every branch";
  // The branch's lines sit between the priority line and the connect.
  const auto messages = log.messages();
  const auto cos = std::find(messages.begin(), messages.end(), "set CoS val: 0x0\n");
  const auto connect = std::find(messages.begin(), messages.end(), "setUdpConnect:enter");
  ASSERT_TRUE(cos != messages.end() && connect != messages.end() && cos < connect);
  std::vector<std::string> expected;
  for (const auto& line : c.lines) expected.push_back(withFd(line, fd));
  EXPECT_EQ(expected, std::vector<std::string>(cos + 1, connect));
  EXPECT_TRUE(assertionMessages(log).empty());
}

INSTANTIATE_TEST_SUITE_P(Branches, SetupBindingTest, ::testing::ValuesIn(kBindingCases),
                         [](const ::testing::TestParamInfo<BindingCase>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(SetupOptionsTest, AdoptedSocketIsConfiguredButNeitherBoundConnectedNorClosed) {
  const int own = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_GE(own, 0);
  UdpPeer peer(Family::kV6, /*recordTrafficClass=*/true);
  Sock_param param = loopbackRecord(Family::kV6, peer.port());
  param.sockfd = own;
  param.dscp = 46;
  param.cos = 5;
  param.isBlock = false;
  param.sendBufferSize = 8192;
  param.recvBufferSize = 8192;
  setIfname(param, "lo");
  param.tx_queue_mark = kTxQueueMark;
  param.network_id = 0x51;
  param.uid = 1001;
  param.tag = 0xabc;
  EXPECT_EQ(own, setUp(param));

  EXPECT_EQ(0, localPortOf(own)) << "not bound";
  EXPECT_EQ(0, peerPortOf(own)) << "not connected";
  EXPECT_EQ("", boundDevice(own));
  EXPECT_EQ(0, intOption(own, SOL_SOCKET, SO_MARK));
  EXPECT_EQ(184, intOption(own, IPPROTO_IPV6, IPV6_TCLASS));
  EXPECT_EQ(5, intOption(own, SOL_SOCKET, SO_PRIORITY));
  EXPECT_NE(0, statusFlags(own) & O_NONBLOCK);
  EXPECT_EQ(16384, intOption(own, SOL_SOCKET, SO_SNDBUF));
  EXPECT_EQ(16384, intOption(own, SOL_SOCKET, SO_RCVBUF));
  uint32_t tag = 0;
  uid_t uid = 0;
  ASSERT_EQ(0, quorin_qtaguid_lookup(own, &tag, &uid));
  EXPECT_EQ(0xabcu, tag);
  EXPECT_EQ(1001u, uid);
  EXPECT_EQ(0u, log.count("socket is not exist, create myself! "));
  EXPECT_EQ(0u, log.count("setUdpConnect:enter"));

  // The caller can still use the socket it kept, with the marks applied.
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(peer.port());
  ASSERT_EQ(3, sendto(own, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
  auto datagram = peer.receive();
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(184, datagram->trafficClass);

  wrapper.clear();
  EXPECT_TRUE(isOpen(own)) << "an adopted socket stays the caller's";
  EXPECT_EQ(-ENOENT, quorin_qtaguid_lookup(own, nullptr, nullptr)) << "untagged at destruction";
  EXPECT_EQ(0, peerPortOf(own));
  close(own);
}

}  // namespace
}  // namespace test
}  // namespace quorin
