// Violated preconditions of reception end the process with the assertion line.
// Misuse from inside the callback is in reliability_misuse_test.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/udp_peer.h"

#include <cstring>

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
        wrapper->setParam(loopbackParam(Family::kV4, 5004));
        wrapper->setRxCallBack(nullptr, ignoreDatagram);
        wrapper->setRxCallBack(nullptr, ignoreDatagram);
      },
      kStartWhileStarted);
}

TEST_F(ReceiveDeathTest, StartAfterTheThreadEndedOnErrorIsFatal) {
  EXPECT_DEATH(
      {
        android::sp<SocketWrapper> wrapper = new SocketWrapper();
        Sock_param param = loopbackParam(Family::kV4, 5004);
        memset(param.peer_ip, 0xFF, 4);  // connect fails: the thread leaves at once
        wrapper->setParam(param);
        wrapper->setRxCallBack(nullptr, ignoreDatagram);
        wrapper->setRxCallBack(nullptr, ignoreDatagram);
      },
      kStartWhileStarted);
}

}  // namespace
}  // namespace test
}  // namespace quorin
