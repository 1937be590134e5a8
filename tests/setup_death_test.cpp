// SPDX-License-Identifier: Apache-2.0
// Violated preconditions end the process: the assertion line with its
// location, then the platform's fatal assertion. The child logs to standard
// error through the default sink, which is what these patterns read.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/udp_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace quorin {
namespace test {
namespace {

// One threadtime line of the library at `letter` priority, up to its message.
std::string lineOf(char letter) {
  return std::string("[^\n]* ") + letter + " \\[VT\\]\\[SocketWapper\\]: ";
}

std::string assertionLine(const std::string& file, const std::string& message) {
  return lineOf('E') + "@@@ ASSERT @@@: \\([^)]*" + file + ":[0-9]+\\)" + message + "\n" +
         lineOf('F') + "ASSERT!!!!\n";
}

class SetupDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  static Sock_param unknownVersion(int sockfd) {
    Sock_param param = loopbackRecord(Family::kV4, 5004);
    param.protocol_version = 2;
    param.sockfd = sockfd;
    param.dscp = 46;
    return param;
  }
};

TEST_F(SetupDeathTest, UnknownVersionOnACreatedSocket) {
  auto body = [] {
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    wrapper->setParam(unknownVersion(-1));
  };
  EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGABRT),
              lineOf('I') + "createSock:enter\n" +
                  assertionLine("socket_setup\\.cpp", "createSock: uknow protocol_version 2"));
}

TEST_F(SetupDeathTest, UnknownVersionOnAnAdoptedSocketAfterTheTypeOfServiceLine) {
  auto body = [] {
    const int own = socket(AF_INET, SOCK_DGRAM, 0);
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    wrapper->setParam(unknownVersion(own));
  };
  EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGABRT),
              "sockfd=[0-9]+, protocol=2, port=5004\n" + lineOf('I') + "set ToS val: 0x2e\n" +
                  assertionLine("socket_setup\\.cpp", "setSock: uknow domain 2"));
}

TEST_F(SetupDeathTest, GetParamWithoutARecordFlushesCallerOutputFirst) {
  auto body = [] {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IOFBF, 4096);
    printf("caller output still buffered|");
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    wrapper->getParam(nullptr);
  };
  // The assertion line, then the flush of stdout, then the fatal assertion.
  EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGABRT),
              lineOf('I') + "getParam:enter\n" + lineOf('E') +
                  "@@@ ASSERT @@@: \\([^)]*socket_wrapper\\.cpp:[0-9]+\\)param is NULL\n(.*\n)?" +
                  "caller output still buffered\\|" + lineOf('F') + "ASSERT!!!!\n");
}

}  // namespace
}  // namespace test
}  // namespace quorin
