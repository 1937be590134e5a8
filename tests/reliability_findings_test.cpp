// SPDX-License-Identifier: Apache-2.0
// Faults the fuzzers found, kept as plain regression tests.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/rx_inbox.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorin {
namespace test {
namespace {

// An adopted socket with peer port 0 leaves the object unset; the next first
// set moves it to a socket of its own. When that one cannot be bound, the
// object has no socket in use any more: its receive thread must leave with
// ERROR=1 (not die on descriptor -1) and its destructor must untag nothing.
TEST(ReliabilityFindingsTest, FailedSecondFirstSetAfterAnAdoptedSocketLeavesNoSocketInUse) {
  LogCapture log;
  UdpPeer occupant(Family::kV4);
  const int adopted = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  ASSERT_GE(adopted, 0);
  {
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    Sock_param unset = loopbackRecord(Family::kV4, 0);
    unset.sockfd = adopted;
    wrapper->setParam(unset);
    wrapper->setParam(loopbackRecord(Family::kV4, 5004, occupant.port()));  // bind fails
    ASSERT_EQ(-1, paramOf(*wrapper).sockfd);
    RxInbox inbox;
    wrapper->setRxCallBack(&inbox, RxInbox::callback);
    EXPECT_TRUE(log.waitForMessage("receiveThread:leave ERROR=1"));
    wrapper->setRxCallBack(nullptr, nullptr);
    log.clear();
  }
  EXPECT_EQ(0u, log.countPrefix("Failed untagging socket -1"));
  EXPECT_TRUE(isOpen(adopted));
  close(adopted);
}

}  // namespace
}  // namespace test
}  // namespace quorin
