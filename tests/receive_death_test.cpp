// SPDX-License-Identifier: Apache-2.0
// Violated preconditions of reception end the process with the assertion line.
// Misuse from inside the callback is in reliability_misuse_test.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include <cutils/qtaguid.h>
#include <quorin/log_sink.h>

#include "support/socket_probe.h"
#include "support/udp_peer.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace quorin {
namespace test {
namespace {

int ignoreDatagram(void*, const android::sp<android::ABuffer>&) { return 0; }

class ReceiveDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The log goes to standard error in the child, where the death test reads it.
constexpr const char* kStartWhileStarted =
    "setRxCallBack:rx_cb!=NULL, m_bStarted=1.*@@@ ASSERT @@@: \\(.*\\)rx_cb=NULL, but thread "
    "already started";

TEST_F(ReceiveDeathTest, StartWhileReceivingIsFatal) {
  EXPECT_DEATH(
      {
        android::sp<SocketWrapper> wrapper = new SocketWrapper();
        wrapper->setParam(loopbackRecord(Family::kV4, 5004));
        wrapper->setRxCallBack(nullptr, ignoreDatagram);
        wrapper->setRxCallBack(nullptr, ignoreDatagram);
      },
      kStartWhileStarted);
}

TEST_F(ReceiveDeathTest, StartAfterTheThreadEndedOnErrorIsFatal) {
  EXPECT_DEATH(
      {
        android::sp<SocketWrapper> wrapper = new SocketWrapper();
        Sock_param param = loopbackRecord(Family::kV4, 5004);
        memset(param.peer_ip, 0xFF, 4);  // connect fails: the thread leaves at once
        wrapper->setParam(param);
        wrapper->setRxCallBack(nullptr, ignoreDatagram);
        wrapper->setRxCallBack(nullptr, ignoreDatagram);
      },
      kStartWhileStarted);
}

// What the child saw when the assertion line came: nothing may have been
// released or set up by then.
struct FirstSetWatch {
  int earlierFd = -1;
  bool armed = false;
  bool setUpRan = false;
};
FirstSetWatch gFirstSetWatch;

void watchFirstSet(void* context, int prio, const char* tag, const char* message) {
  quorin_log_stderr_sink(context, prio, tag, message);
  if (!gFirstSetWatch.armed) return;
  const std::string text(message);
  if (text.rfind("setSock:enter", 0) == 0) gFirstSetWatch.setUpRan = true;
  if (text.rfind("@@@ ASSERT @@@", 0) != 0) return;
  const int fd = gFirstSetWatch.earlierFd;
  uint32_t tagOfEarlier = 0;
  fprintf(stderr, "at the assertion: earlier socket %s and %s, set-up %s\n",
          isOpen(fd) ? "open" : "closed",
          quorin_qtaguid_lookup(fd, &tagOfEarlier, nullptr) == 0 ? "tagged" : "untagged",
          gFirstSetWatch.setUpRan ? "ran" : "not run");
}

// The earlier record has peer port 0, so the next set is a first set again;
// made while the receive thread works on the earlier socket, it would close
// that socket under the thread.
TEST_F(ReceiveDeathTest, FirstSetWhileReceivingIsFatalBeforeAnythingIsReleased) {
  EXPECT_DEATH(
      {
        android::sp<SocketWrapper> wrapper = new SocketWrapper();
        Sock_param unset = loopbackRecord(Family::kV4, 0);
        unset.tag = 0x21;
        wrapper->setParam(unset);
        wrapper->setRxCallBack(nullptr, ignoreDatagram);
        Sock_param another = loopbackRecord(Family::kV4, 5004);
        another.sockfd = socket(AF_INET, SOCK_DGRAM, 0);
        gFirstSetWatch.earlierFd = paramOf(*wrapper).sockfd;
        gFirstSetWatch.armed = true;
        quorin_log_set_sink(watchFirstSet, nullptr);
        wrapper->setParam(another);
      },
      "setParam:enter.*@@@ ASSERT @@@: \\(.*socket_wrapper\\.cpp:[0-9]+\\)setParam: first set "
      "while receiving.*at the assertion: earlier socket open and tagged, set-up not run");
}

}  // namespace
}  // namespace test
}  // namespace quorin
