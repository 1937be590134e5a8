// Receive information: what the receive thread records about each datagram in
// its buffer's meta() when asked, and that it records nothing otherwise.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"

#include <cerrno>

namespace quorin {
namespace test {
namespace {

TEST(ReceiveInformationTest, MaskIsRefusedWithUnknownBitsOrWhileReceiving) {
  ReceivingWrapper rx;
  SocketWrapper& wrapper = *rx.wrapper();
  for (uint32_t mask : {1u << 2, 1u << 31, 0xFFFFFFFFu}) {
    EXPECT_EQ(-EINVAL, wrapper.setRxInfo(mask)) << mask;
  }
  const uint32_t kAll = RX_INFO_ARRIVAL_TIME | RX_INFO_TOS;
  for (uint32_t mask : {0u, uint32_t{RX_INFO_ARRIVAL_TIME}, uint32_t{RX_INFO_TOS}, kAll}) {
    EXPECT_EQ(0, wrapper.setRxInfo(mask)) << mask;
  }
  RxInbox inbox;
  rx.startAndWaitUntilWaiting(inbox);
  EXPECT_EQ(-EBUSY, wrapper.setRxInfo(0));
  EXPECT_EQ(-EINVAL, wrapper.setRxInfo(1u << 5));
  rx.stop();
  EXPECT_EQ(0, wrapper.setRxInfo(0));
}

}  // namespace
}  // namespace test
}  // namespace quorin
