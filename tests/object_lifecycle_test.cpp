// SPDX-License-Identifier: Apache-2.0
// The object's life: construction and destruction lines, the record read back,
// later sets, a repeated first set, descriptor 0, and the address dump.
#include <SocketWrapper.h>
#include <android/log.h>
#include <cutils/qtaguid.h>

#include <gtest/gtest.h>

#include "support/child_checks.h"
#include "support/log_capture.h"
#include "support/record_fields.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"
#include "testkit/text_scanner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#ifndef SO_COOKIE
#define SO_COOKIE 57
#endif

namespace quorin {
namespace test {
namespace {

uint64_t cookieOf(int fd) {
  uint64_t cookie = 0;
  socklen_t length = sizeof(cookie);
  if (getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) != 0) return 0;
  return cookie;
}

// "address:port" of the connected peer, "" when unconnected.
std::string peerOf(int fd) {
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

bool isPipe(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

class ObjectLifecycleTest : public ::testing::Test {
 protected:
  LogCapture log;
};

TEST_F(ObjectLifecycleTest, UnsetObjectLogsItsLinesAndTouchesNoForeignDescriptor) {
  // A tagged socket sits at descriptor 0, where the unset record points.
  const int savedStdin = dup(STDIN_FILENO);
  const int probe = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(STDIN_FILENO, dup2(probe, STDIN_FILENO));
  close(probe);
  ASSERT_EQ(0, qtaguid_tagSocket(STDIN_FILENO, 0x42, 42));
  const size_t taggedBefore = quorin_qtaguid_count();

  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  int readPipe = -1;
  int writePipe = -1;
  const auto created = log.lines();
  ASSERT_EQ(2u, created.size());
  EXPECT_EQ("SocketWrapper:enter", created[0].message);
  ASSERT_TRUE(quorin::testkit::TextScanner(created[1].message)
                  .literal("SocketWrapper: readPipe=")
                  .decimal(&readPipe)
                  .literal(", writePipe=")
                  .decimal(&writePipe)
                  .ok())
      << created[1].message;
  EXPECT_TRUE(isPipe(readPipe) && isPipe(writePipe));
  log.clear();
  wrapper.clear();

  const auto destroyed = log.lines();
  ASSERT_EQ(2u, destroyed.size());
  EXPECT_EQ("~SocketWrapper:enter", destroyed[0].message);
  EXPECT_EQ("~SocketWrapper:dataUsage fd=0 mSendDataUasage=0, mrecvDataUasage=0",
            destroyed[1].message);
  for (const auto& line : created) EXPECT_EQ(ANDROID_LOG_INFO, line.priority);
  for (const auto& line : destroyed) EXPECT_EQ(ANDROID_LOG_INFO, line.priority);
  EXPECT_FALSE(isOpen(readPipe));
  EXPECT_FALSE(isOpen(writePipe));
  EXPECT_TRUE(isOpen(STDIN_FILENO));
  EXPECT_EQ(taggedBefore, quorin_qtaguid_count());
  EXPECT_EQ(0, quorin_qtaguid_lookup(STDIN_FILENO, nullptr, nullptr)) << "not untagged";

  qtaguid_untagSocket(STDIN_FILENO);
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
}

TEST_F(ObjectLifecycleTest, GetParamBeforeAndAfterTheFirstSet) {
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  const Sock_param unset = paramOf(*wrapper);
  const Sock_param zero{};
  EXPECT_EQ("", differingFields(zero, unset));

  UdpPeer peer(Family::kV4);
  Sock_param given = loopbackRecord(Family::kV4, peer.port());
  given.dscp = 12;
  given.uid = 77;
  given.tag = 0xfeed;
  given.sendBufferSize = 8192;
  wrapper->setParam(given);
  const Sock_param inForce = paramOf(*wrapper);
  ASSERT_GE(inForce.sockfd, 0);
  EXPECT_EQ(peer.port(), peerPortOf(inForce.sockfd));
  Sock_param expected = given;
  expected.sockfd = inForce.sockfd;
  EXPECT_EQ("", differingFields(expected, inForce)) << "the record as given";
}

TEST_F(ObjectLifecycleTest, LaterSetsApplyOnlyPeerPortAndTag) {
  UdpPeer firstPeer(Family::kV4);
  UdpPeer secondPeer(Family::kV4);
  const uint16_t p1 = firstPeer.port();
  const uint16_t p2 = secondPeer.port();
  const std::string changeLine = "setParam: param change " + std::to_string(p1);
  const std::vector<std::string> peerLines = {"setParam: peer port from " + std::to_string(p1) +
                                                  " to " + std::to_string(p2) + " and put address",
                                              "setUdpConnect:enter"};
  const std::vector<std::string> tagLines = {
      "setParam: tag from 0x10 to 0x20",
      "setParam: RegisterSocketUserTag fd[{fd}] uid[1000] tag[0x20]"};
  auto join = [&](const std::vector<std::vector<std::string>>& parts) {
    std::vector<std::string> all = {"setParam:enter", changeLine};
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const std::string p2Peer = "127.0.0.1:" + std::to_string(p2);
  const struct {
    const char* what;
    std::function<void(Sock_param&)> change;
    std::vector<std::string> lines;
    std::string peerOfCreated;  // "" keeps the first peer
    std::string peerOfAdopted;
    uint32_t tag;
  } kCases[] = {
      {"peer port with its address",
       [&](Sock_param& p) {
         p.peer_port = p2;
         setLoopbackAddress(p.peer_ip, Family::kV4);
       },
       join({peerLines}), p2Peer, p2Peer, 0x10},
      {"peer address alone", [](Sock_param& p) { inet_pton(AF_INET, "127.0.0.3", p.peer_ip); },
       join({}), "", "", 0x10},
      {"tag, with another uid",
       [](Sock_param& p) {
         p.tag = 0x20;
         p.uid = 2000;
       },
       join({tagLines}), "", "", 0x20},
      {"peer port and tag",
       [&](Sock_param& p) {
         p.tag = 0x20;
         p.peer_port = p2;
         setLoopbackAddress(p.peer_ip, Family::kV4);
       },
       join({peerLines, tagLines}), p2Peer, p2Peer, 0x20},
      {"every other field",
       [](Sock_param& p) {
         p.protocol_version = 1;
         p.sockfd = 999;
         p.dscp = 46;
         p.cos = 5;
         p.isBlock = false;
         p.sendBufferSize = 4096;
         p.recvBufferSize = 4096;
         p.network_id = 5;
         setIfname(p, "lo");
         p.uid = 3000;
         p.local_port = 1;
         p.tx_queue_mark = 0xC0000000u;
       },
       join({}), "", "", 0x10},
  };
  for (bool adopted : {false, true}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message() << (adopted ? "adopted: " : "created: ") << c.what);
      const int own = adopted ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
      android::sp<SocketWrapper> wrapper = new SocketWrapper();
      Sock_param first = loopbackRecord(Family::kV4, p1);
      inet_pton(AF_INET, "127.0.0.9", first.peer_ip);
      first.sockfd = own;
      first.dscp = 10;
      first.sendBufferSize = 8192;
      first.uid = 1000;
      first.tag = 0x10;
      wrapper->setParam(first);
      const Sock_param before = paramOf(*wrapper);
      const int fd = before.sockfd;
      const std::string peerBefore = adopted ? "" : "127.0.0.9:" + std::to_string(p1);
      ASSERT_EQ(peerBefore, peerOf(fd));
      const int flags = statusFlags(fd);

      Sock_param later = first;
      c.change(later);
      log.clear();
      EXPECT_EQ(0, wrapper->setParam(later));
      std::vector<std::string> expected;
      for (const auto& line : c.lines) expected.push_back(withFd(line, fd));
      EXPECT_EQ(expected, log.messages());

      const std::string wantPeer = adopted ? c.peerOfAdopted : c.peerOfCreated;
      EXPECT_EQ(wantPeer.empty() ? peerBefore : wantPeer, peerOf(fd));
      uint32_t tag = 0;
      uid_t uid = 0;
      ASSERT_EQ(0, quorin_qtaguid_lookup(fd, &tag, &uid));
      EXPECT_EQ(c.tag, tag);
      EXPECT_EQ(1000u, uid) << "the uid of the first set";
      EXPECT_EQ(40, intOption(fd, IPPROTO_IP, IP_TOS));
      EXPECT_EQ(16384, intOption(fd, SOL_SOCKET, SO_SNDBUF));
      EXPECT_EQ(flags, statusFlags(fd));
      EXPECT_EQ("", boundDevice(fd));
      Sock_param after = paramOf(*wrapper);
      Sock_param expectedRecord = before;
      expectedRecord.tag = c.tag;
      if (!wantPeer.empty()) {
        expectedRecord.peer_port = later.peer_port;
        memcpy(expectedRecord.peer_ip, later.peer_ip, sizeof(later.peer_ip));
      }
      EXPECT_EQ("", differingFields(expectedRecord, after));
      wrapper.clear();
      if (adopted) {
        EXPECT_TRUE(isOpen(own));
        close(own);
      }
    }
  }
}

TEST_F(ObjectLifecycleTest, RepeatedFirstSetReleasesTheEarlierOwnSocket) {
  UdpPeer peer(Family::kV4);
  for (bool adoptSecond : {false, true}) {
    SCOPED_TRACE(adoptSecond ? "second record adopts" : "second record creates");
    const size_t taggedBefore = quorin_qtaguid_count();
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    Sock_param unset = loopbackRecord(Family::kV4, 0);
    unset.tag = 0x33;
    wrapper->setParam(unset);
    const int earlier = paramOf(*wrapper).sockfd;
    const uint64_t earlierCookie = cookieOf(earlier);
    ASSERT_NE(0u, earlierCookie);
    EXPECT_EQ(taggedBefore + 1, quorin_qtaguid_count());

    const int own = adoptSecond ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
    Sock_param second = loopbackRecord(Family::kV4, peer.port());
    second.sockfd = own;
    second.tag = 0x44;
    log.clear();
    wrapper->setParam(second);
    EXPECT_EQ(1u, log.countPrefix("setSock:enter")) << "handled as a first set";
    const int now = paramOf(*wrapper).sockfd;
    EXPECT_TRUE(!isOpen(earlier) || cookieOf(earlier) != earlierCookie) << "earlier one closed";
    EXPECT_EQ(taggedBefore + 1, quorin_qtaguid_count()) << "earlier one untagged";
    uint32_t tag = 0;
    ASSERT_EQ(0, quorin_qtaguid_lookup(now, &tag, nullptr));
    EXPECT_EQ(0x44u, tag);
    if (adoptSecond) {
      EXPECT_EQ(own, now);
    }
    wrapper.clear();
    EXPECT_EQ(adoptSecond, isOpen(now)) << "only a socket of its own is closed";
    EXPECT_EQ(taggedBefore, quorin_qtaguid_count());
    if (adoptSecond) close(own);
  }
}

TEST_F(ObjectLifecycleTest, DumpAddrOfEachFamily) {
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(5004);
  inet_pton(AF_INET, "192.0.2.33", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(65535);
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  sockaddr_storage unspecified{};
  const struct {
    const char* what;
    sockaddr* address;
    int result;
    int priority;
    const char* line;
  } kCases[] = {
      {"IPv4", reinterpret_cast<sockaddr*>(&v4), 0, ANDROID_LOG_INFO,
       "    ip:192.0.2.33, port:5004"},
      {"IPv6", reinterpret_cast<sockaddr*>(&v6), 0, ANDROID_LOG_INFO,
       "    ip:2001:db8::1, port:65535"},
      {"unix", reinterpret_cast<sockaddr*>(&local), -1, ANDROID_LOG_ERROR,
       "    unknow family type 1"},
      {"unspecified", reinterpret_cast<sockaddr*>(&unspecified), -1, ANDROID_LOG_ERROR,
       "    unknow family type 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    log.clear();
    EXPECT_EQ(c.result, wrapper->dumpAddr(c.address));
    const auto lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("dumpAddr:enter", lines[0].message);
    EXPECT_EQ(c.priority, lines[1].priority);
    EXPECT_EQ(c.line, lines[1].message);
  }
}

using ObjectLifecycleDeathTest = ObjectLifecycleTest;

TEST_F(ObjectLifecycleDeathTest, OwnSocketAtDescriptorZeroIsClosedAtDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
    ChildChecks check;
    UdpPeer peer(Family::kV4);
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    close(STDIN_FILENO);
    wrapper->setParam(loopbackRecord(Family::kV4, peer.port()));
    const int fd = paramOf(*wrapper).sockfd;
    check.expect(fd == 0, "the socket got descriptor 0, not " + std::to_string(fd));
    check.expect(peerPortOf(0) == peer.port(), "connected");
    check.expect(quorin_qtaguid_lookup(0, nullptr, nullptr) == 0, "tagged");
    wrapper.clear();
    check.expect(!isOpen(0), "descriptor 0 closed at destruction");
    check.expect(!log.contains("@@@ ASSERT @@@"), "no assertion");
    check.finish();
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace test
}  // namespace quorin
