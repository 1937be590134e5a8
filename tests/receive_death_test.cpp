// Violated preconditions of reception end the process with the assertion line.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"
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

// Sets the wrapper up on loopback towards `peer`; returns its local port. No
// log capture: in the child the lines must reach standard error.
uint16_t setUpTowards(const android::sp<SocketWrapper>& wrapper, const UdpPeer& peer) {
  wrapper->setParam(loopbackParam(Family::kV4, peer.port()));
  Sock_param inForce;
  wrapper->getParam(&inForce);
  return localPortOf(inForce.sockfd);
}

// Both would join the receive thread from itself.
int stopFromCallback(void* cookie, const android::sp<android::ABuffer>&) {
  static_cast<SocketWrapper*>(cookie)->setRxCallBack(nullptr, nullptr);
  return 0;
}

int dropLastReferenceFromCallback(void* cookie, const android::sp<android::ABuffer>&) {
  static_cast<android::sp<SocketWrapper>*>(cookie)->clear();
  return 0;
}

TEST_F(ReceiveDeathTest, StopFromTheCallbackIsFatal) {
  EXPECT_DEATH(
      {
        UdpPeer peer(Family::kV4);
        android::sp<SocketWrapper> wrapper = new SocketWrapper();
        const uint16_t port = setUpTowards(wrapper, peer);
        wrapper->setRxCallBack(wrapper.get(), stopFromCallback);
        peer.sendTo(port, patternDatagram(8, 1));
        RxInbox never;
        never.waitForCount(1);
      },
      "@@@ ASSERT @@@: .*setRxCallBack called from receiveThread");
}

TEST_F(ReceiveDeathTest, DroppingTheLastReferenceFromTheCallbackIsFatal) {
  EXPECT_DEATH(
      {
        UdpPeer peer(Family::kV4);
        android::sp<SocketWrapper> wrapper = new SocketWrapper();
        const uint16_t port = setUpTowards(wrapper, peer);
        android::sp<SocketWrapper> onlyReference = wrapper;
        wrapper.clear();
        onlyReference->setRxCallBack(&onlyReference, dropLastReferenceFromCallback);
        peer.sendTo(port, patternDatagram(8, 1));
        RxInbox never;
        never.waitForCount(1);
      },
      "@@@ ASSERT @@@: .*~SocketWrapper called from receiveThread");
}

}  // namespace
}  // namespace test
}  // namespace quorin
