// SPDX-License-Identifier: Apache-2.0
// The exact log of whole set-ups and teardowns, line by line with priorities,
// for a created socket with every option and for an adopted one.
#include <SocketWrapper.h>
#include <android/log.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

constexpr int I = ANDROID_LOG_INFO;
constexpr int W = ANDROID_LOG_WARN;
constexpr int E = ANDROID_LOG_ERROR;

struct Expected {
  int priority;
  std::string message;     // "{fd}" stands for the descriptor in force
  bool assertion = false;  // compare the message after the assertion line's location
};

class SetupLogTest : public ::testing::Test {
 protected:
  void expectLog(const std::vector<Expected>& expected, int fd) {
    const auto lines = log.lines();
    ASSERT_EQ(expected.size(), lines.size()) << dump(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "line " << i << ": " << lines[i].message);
      EXPECT_EQ(kLibraryTag, lines[i].tag);
      EXPECT_EQ(expected[i].priority, lines[i].priority);
      const std::string want = withFd(expected[i].message, fd);
      if (expected[i].assertion) {
        EXPECT_EQ(want, assertionMessage(lines[i].message).value_or("<not an assertion line>"));
      } else {
        EXPECT_EQ(want, lines[i].message);
      }
    }
    log.clear();
  }
  static std::string dump(const std::vector<LogLine>& lines) {
    std::string text;
    for (const auto& line : lines)
      text += std::to_string(line.priority) + " " + line.message + "|\n";
    return text;
  }
  int setUp(const Sock_param& param) {
    wrapper->setParam(param);
    const int fd = paramOf(*wrapper).sockfd;
    return fd;
  }

  LogCapture log;
  android::sp<SocketWrapper> wrapper;
};

TEST_F(SetupLogTest, CreatedIpv4SocketWithEveryOption) {
  wrapper = new SocketWrapper();
  log.clear();
  UdpPeer peer(Family::kV4);
  Sock_param param = loopbackRecord(Family::kV4, peer.port());
  param.dscp = 46;
  param.cos = 3;
  param.isBlock = false;
  param.sendBufferSize = 8192;
  param.recvBufferSize = 9000;
  setIfname(param, "lo");
  param.tx_queue_mark = 0xC0000000u;
  param.network_id = 9;  // ignored beside an interface
  param.uid = 1000;
  param.tag = 0x1234;
  const int fd = setUp(param);
  ASSERT_GE(fd, 0);
  const std::string port = std::to_string(peer.port());
  std::vector<Expected> expected = {
      {I, "setParam:enter"},
      {I, "setSock:enter, sockfd=-1, protocol=0, port=" + port},
      {I, "socket is not exist, create myself! "},
      {I, "createSock:enter"},
      {I, "set ToS val: 0x2e\n"},
      {I, "set CoS val: 0x3\n"},
      {I, "set ifname: size=2 sockfd={fd} str=lo:lo\n"},
      {I, "setUdpConnect:enter"},
      {I, "set to non-blocking, flags=2"},  // O_RDWR before the change
      {W, "set socket sendbuf size (8192) success\n"},
      {W, "set socket recvbuf size (9000) success\n"},
      {I, "getParam:enter"},
  };
  if (!isRoot()) {
    expected.insert(expected.begin() + 7,
                    Expected{E,
                             "setSock: socket SO_MARK failed Operation not permitted(1), "
                             "tx_queue_mark: 0xc0000000",
                             true});
  }
  expectLog(expected, fd);

  android::sp<android::ABuffer> buffer = new android::ABuffer(40);
  EXPECT_EQ(40, wrapper->writeSock(buffer));
  EXPECT_TRUE(peer.receive().has_value());
  wrapper.clear();
  expectLog({{I, "~SocketWrapper:enter"},
             {I, "~SocketWrapper:dataUsage fd={fd} mSendDataUasage=40, mrecvDataUasage=0"}},
            fd);
  EXPECT_FALSE(isOpen(fd));
}

TEST_F(SetupLogTest, CreatedIpv6SocketWithDefaults) {
  wrapper = new SocketWrapper();
  log.clear();
  UdpPeer peer(Family::kV6);
  const int fd = setUp(loopbackRecord(Family::kV6, peer.port()));
  expectLog(
      {
          {I, "setParam:enter"},
          {I, "setSock:enter, sockfd=-1, protocol=1, port=" + std::to_string(peer.port())},
          {I, "socket is not exist, create myself! "},
          {I, "createSock:enter"},
          {I, "set ToS val: 0x0\n"},
          {I, "set CoS val: 0x0\n"},
          {W, "skip to set network_id/ifname <= 0\n"},
          {I, "setUdpConnect:enter"},
          {I, "mParam.isBlock = true, socket stay in blocking mode"},
          {I, "sendBufferSize = 0"},
          {I, "recvBufferSize = 0"},
          {I, "getParam:enter"},
      },
      fd);
}

TEST_F(SetupLogTest, AdoptedIpv6Socket) {
  const int own = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(own, 0);
  wrapper = new SocketWrapper();
  log.clear();
  Sock_param param = loopbackRecord(Family::kV6, 5004);
  param.sockfd = own;
  param.dscp = 10;
  param.cos = 6;
  setIfname(param, "lo");  // not looked at for an adopted socket
  param.network_id = 3;
  param.uid = 1001;
  param.tag = 7;
  EXPECT_EQ(own, setUp(param));
  expectLog(
      {
          {I, "setParam:enter"},
          {I, "setSock:enter, sockfd={fd}, protocol=1, port=5004"},
          {I, "set ToS val: 0xa\n"},
          {I, "set CoS val: 0x6\n"},
          {I, "mParam.isBlock = true, socket stay in blocking mode"},
          {I, "sendBufferSize = 0"},
          {I, "recvBufferSize = 0"},
          {I, "getParam:enter"},
      },
      own);
  wrapper.clear();
  expectLog({{I, "~SocketWrapper:enter"},
             {I, "~SocketWrapper:dataUsage fd={fd} mSendDataUasage=0, mrecvDataUasage=0"}},
            own);
  EXPECT_TRUE(isOpen(own));
  close(own);
}

}  // namespace
}  // namespace test
}  // namespace quorin
