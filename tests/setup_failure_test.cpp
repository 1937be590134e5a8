// SPDX-License-Identifier: Apache-2.0
// Set-up failures through their real causes: a port in use, descriptors that
// are no IP socket, values the kernel refuses, a missing interface, missing
// privileges and a connect the kernel rejects; each comes back from setParam
// as the negated errno of the first step that failed. Running out of
// descriptors is in reliability_faults_test.
#include <NetdClient.h>
#include <SocketWrapper.h>
#include <cutils/qtaguid.h>

#include <gtest/gtest.h>

#include "support/broadcast_peer.h"
#include "support/child_checks.h"
#include "support/log_capture.h"
#include "support/rx_inbox.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

constexpr auto kNothingArrives = std::chrono::milliseconds(200);

std::string myUid() { return std::to_string(geteuid()); }

// Drops the capabilities that setting a socket mark or a high priority needs,
// for the calling thread.
bool dropNetworkCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2];
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (unsigned cap : {CAP_NET_ADMIN, CAP_NET_RAW}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

bool contains(const std::vector<std::string>& messages, const std::string& message) {
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

class SetupFailureTest : public ::testing::Test {
 protected:
  // `expected`: what setParam returns, a negated errno.
  int setUp(const Sock_param& param, int expected) {
    EXPECT_EQ(expected, wrapper->setParam(param));
    return paramOf(*wrapper).sockfd;
  }
  long sendOne(size_t size = 12) {
    android::sp<android::ABuffer> buffer = new android::ABuffer(size);
    return wrapper->writeSock(buffer);
  }

  LogCapture log;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
};

TEST_F(SetupFailureTest, BindToAPortInUseLeavesNoSocketAndSetsTheStickyError) {
  for (Family family : {Family::kV4, Family::kV6}) {
    SCOPED_TRACE(familyName(family));
    wrapper = new SocketWrapper();
    UdpPeer occupant(family);
    UdpPeer peer(family);
    const int descriptorsBefore = openDescriptorCount();
    log.clear();
    const int fd = setUp(loopbackRecord(family, peer.port(), occupant.port()), -EADDRINUSE);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(descriptorsBefore, openDescriptorCount()) << "the new descriptor is closed";
    EXPECT_EQ(std::vector<std::string>{"createSock: socket bind failed Address already in use(98)"},
              assertionMessages(log));
    // The set-up stops at the failure: no option, connect or tag on -1.
    const auto messages = log.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ("createSock:enter", messages[messages.size() - 3]);
    EXPECT_EQ("getParam:enter", messages.back());
    EXPECT_EQ(12, sendOne());
    EXPECT_FALSE(peer.receive(kNothingArrives).has_value());
    // The error is sticky: every later call tells it again.
    RxInbox inbox;
    EXPECT_EQ(-EADDRINUSE, wrapper->setRxCallBack(&inbox, RxInbox::callback));
    EXPECT_EQ(-EADDRINUSE, wrapper->setRxCallBack(nullptr, nullptr));
    EXPECT_EQ(-EADDRINUSE, wrapper->setParam(loopbackRecord(family, peer.port() + 1)));
    log.clear();
    wrapper.clear();
    EXPECT_EQ((std::vector<std::string>{
                  "~SocketWrapper:enter",
                  "~SocketWrapper:dataUsage fd=-1 mSendDataUasage=0, mrecvDataUasage=0"}),
              log.messages());
  }
}

TEST_F(SetupFailureTest, AdoptingADescriptorThatIsNoIpSocketCarriesOn) {
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  const int unixSocket = socket(AF_UNIX, SOCK_DGRAM, 0);
  // Far above the lowest free numbers, so that no pipe of a new object takes it.
  const int closed = fcntl(unixSocket, F_DUPFD, 900);
  close(closed);
  const std::string notSocket = "Socket operation on non-socket(88)";
  const std::string badDescriptor = "Bad file descriptor(9)";
  const struct {
    const char* what;
    int fd;
    int32_t protocol;
    std::vector<std::string> assertions;
    bool taggable;
    // The first failed step's; the later tag change's.
    int result;
    int laterResult;
  } kCases[] = {
      {"unix socket as IPv4",
       unixSocket,
       0,
       {"setSock: socket setsockopt dscp failed Operation not supported(95)"},
       true,
       -EOPNOTSUPP,
       0},
      {"unix socket as IPv6",
       unixSocket,
       1,
       {"setSock: socket setsockopt dscp failed Operation not supported(95)"},
       true,
       -EOPNOTSUPP,
       0},
      {"pipe end",
       pipeEnds[1],
       0,
       {"setSock: socket setsockopt dscp failed " + notSocket,
        "setSock: socket setsockopt pirority failed " + notSocket,
        "setSock: set socket sendbuf size (8192) fail " + notSocket,
        "setSock: set socket recvbuf size (4096) fail " + notSocket},
       false,
       -ENOTSOCK,
       -ENOTSOCK},
      {"closed descriptor",
       closed,
       0,
       {"setSock: socket setsockopt dscp failed " + badDescriptor,
        "setSock: socket setsockopt pirority failed " + badDescriptor,
        "setSock: set socket sendbuf size (8192) fail " + badDescriptor,
        "setSock: set socket recvbuf size (4096) fail " + badDescriptor},
       false,
       -EBADF,
       -EBADF},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const bool open = isOpen(c.fd);
    if (open) fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
    wrapper = new SocketWrapper();
    log.clear();
    Sock_param param = loopbackRecord(Family::kV4, 5004);
    param.protocol_version = c.protocol;
    param.sockfd = c.fd;
    param.dscp = 46;
    param.cos = 2;
    param.isBlock = false;
    param.sendBufferSize = 8192;
    param.recvBufferSize = 4096;
    param.uid = 1000;
    param.tag = 5;
    EXPECT_EQ(c.fd, setUp(param, c.result));
    EXPECT_EQ(c.assertions, assertionMessages(log));
    const auto messages = log.messages();
    const std::string tagFailure =
        withFd("Failed tagging socket {fd} for uid 1000 (My UID=" + myUid() + ")", c.fd);
    EXPECT_EQ(!c.taggable, contains(messages, tagFailure));
    if (open) {
      EXPECT_NE(0, statusFlags(c.fd) & O_NONBLOCK) << "the mode step still ran";
    } else {
      // Flags that cannot be read are not written back.
      EXPECT_TRUE(
          contains(messages, "setSock: socket set to non-blocking failed " + badDescriptor));
    }
    EXPECT_EQ(open ? 1u : 0u, log.countPrefix("set to non-blocking, flags="));

    // A later tag change on it logs both failures and goes on.
    Sock_param later = param;
    later.tag = 6;
    log.clear();
    // No sticky error: a later call tells only its own failures.
    EXPECT_EQ(c.laterResult, wrapper->setParam(later));
    const std::string untagFailure =
        withFd("Failed untagging socket {fd} (My UID=" + myUid() + ")", c.fd);
    EXPECT_EQ(!c.taggable, log.contains(untagFailure));
    EXPECT_EQ(!c.taggable, log.contains(tagFailure));

    log.clear();
    wrapper.clear();
    EXPECT_EQ(!c.taggable, log.contains(untagFailure));
    EXPECT_EQ(open, isOpen(c.fd));
  }
  close(unixSocket);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

TEST_F(SetupFailureTest, TrafficClassOutOfRangeIsRefusedAndTheSetUpGoesOn) {
  UdpPeer peer(Family::kV6, /*recordTrafficClass=*/true);
  Sock_param param = loopbackRecord(Family::kV6, peer.port());
  param.dscp = 64;  // 256 does not fit the traffic class
  param.tag = 9;
  const int fd = setUp(param, -EINVAL);
  EXPECT_EQ(std::vector<std::string>{"setSock: socket setsockopt dscp failed Invalid argument(22)"},
            assertionMessages(log));
  EXPECT_EQ(peer.port(), peerPortOf(fd));
  EXPECT_EQ(0, quorin_qtaguid_lookup(fd, nullptr, nullptr));
  EXPECT_EQ(12, sendOne());
  auto datagram = peer.receive();
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(0, datagram->trafficClass);
}

TEST_F(SetupFailureTest, MissingInterfaceIsLoggedAndTheSocketStillConnects) {
  UdpPeer peer(Family::kV4);
  Sock_param param = loopbackRecord(Family::kV4, peer.port());
  setIfname(param, "swnosuchif0");
  const int fd = setUp(param, -ENODEV);
  EXPECT_EQ(std::vector<std::string>{"setSock: socket SO_BINDTODEVICE failed No such device(19)"},
            assertionMessages(log));
  EXPECT_EQ("", boundDevice(fd));
  EXPECT_EQ(peer.port(), peerPortOf(fd));
  EXPECT_EQ(12, sendOne());
  EXPECT_TRUE(peer.receive().has_value());
}

TEST_F(SetupFailureTest, RejectedConnectIsStickyEvenAfterALaterSuccessfulOne) {
  UdpPeer peer(Family::kV4);
  Sock_param param = broadcastPeerRecord(9);
  param.tag = 3;
  param.sendBufferSize = 8192;
  const int fd = setUp(param, -EACCES);
  EXPECT_TRUE(log.contains("setUdpConnect: socket connect failed Permission denied(13)"));
  EXPECT_EQ(0, peerPortOf(fd));
  // The failed connect does not stop the set-up.
  EXPECT_EQ(0, quorin_qtaguid_lookup(fd, nullptr, nullptr));
  EXPECT_TRUE(log.contains("set socket sendbuf size (8192) success\n"));
  EXPECT_EQ(20, sendOne(20));

  Sock_param later = loopbackRecord(Family::kV4, peer.port());
  later.tag = 3;
  log.clear();
  EXPECT_EQ(-EACCES, wrapper->setParam(later)) << "the sticky error is told again";
  EXPECT_EQ(0u, log.countPrefix("setUdpConnect: socket connect failed"));
  ASSERT_EQ(peer.port(), peerPortOf(fd)) << "the later connect worked";
  EXPECT_EQ(33, sendOne(33));
  EXPECT_FALSE(peer.receive(kNothingArrives).has_value()) << "nothing is sent once in error";
  // The socket itself can send: only the sticky error holds the object back.
  ASSERT_EQ(1, send(fd, "x", 1, 0));
  auto direct = peer.receive();
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(1u, direct->bytes.size());
  log.clear();
  wrapper.clear();
  EXPECT_TRUE(log.contains(
      withFd("~SocketWrapper:dataUsage fd={fd} mSendDataUasage=0, mrecvDataUasage=0", fd)));
}

using SetupFailureDeathTest = SetupFailureTest;

TEST_F(SetupFailureDeathTest, MarkAndPriorityNeedPrivilegesTheProcessLacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!isRoot()) GTEST_SKIP() << "runs as root and drops CAP_NET_ADMIN/CAP_NET_RAW in a child";
  constexpr unsigned kUnknownNetwork = 0x78;
  quorin_net_unregister(kUnknownNetwork);
  const struct {
    const char* what;
    const char* ifname;
    uint32_t networkId;
    uint32_t cos;
    std::string assertion;
  } kCases[] = {
      {"queue mark", "lo", 0, 0,
       "setSock: socket SO_MARK failed Operation not permitted(1), tx_queue_mark: 0xc0000000"},
      {"network fallback mark", "", kUnknownNetwork, 0,
       "setSock: socket SO_MARK failed Operation not permitted(1)"},
      {"priority above 6", "", 0, 7,
       "setSock: socket setsockopt pirority failed Operation not permitted(1)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto child = [&] {
      ChildChecks check;
      check.expect(dropNetworkCapabilities(), "capabilities dropped");
      UdpPeer peer(Family::kV4);
      Sock_param param = loopbackRecord(Family::kV4, peer.port());
      setIfname(param, c.ifname);
      param.network_id = c.networkId;
      param.tx_queue_mark = 0xC0000000u;
      param.cos = c.cos;
      param.tag = 4;
      const int result = wrapper->setParam(param);
      const int fd = paramOf(*wrapper).sockfd;
      check.expect(result == -EPERM, "setParam returned " + std::to_string(result));
      const auto assertions = assertionMessages(log);
      check.expect(assertions == std::vector<std::string>{c.assertion},
                   "assertion lines: " + (assertions.empty() ? "none" : assertions[0]));
      check.expect(peerPortOf(fd) == peer.port(), "connected all the same");
      check.expect(quorin_qtaguid_lookup(fd, nullptr, nullptr) == 0, "tagged all the same");
      check.expect(log.count("recvBufferSize = 0") == 1, "set-up ran to its end");
      check.finish();
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
