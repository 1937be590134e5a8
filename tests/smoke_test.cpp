// SPDX-License-Identifier: Apache-2.0
// End to end on loopback: a created socket sends to a peer and receives its
// reply through the callback, for both address families.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/udp_peer.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace quorin {
namespace test {
namespace {

struct Inbox {
  std::atomic<int> datagrams{0};
  std::atomic<int32_t> lastSlot{-1};
  std::atomic<size_t> lastSize{0};
};

int recordDatagram(void* cookie, const android::sp<android::ABuffer>& buffer) {
  auto* inbox = static_cast<Inbox*>(cookie);
  inbox->lastSlot = buffer->int32Data();
  inbox->lastSize = buffer->size();
  inbox->datagrams++;
  return 0;
}

class SmokeTest : public ::testing::TestWithParam<Family> {};

TEST_P(SmokeTest, SendsAndReceivesThroughLoopback) {
  LogCapture log;
  UdpPeer peer(GetParam());
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  ASSERT_EQ(0, wrapper->setParam(loopbackRecord(GetParam(), peer.port())));
  Sock_param inForce;
  wrapper->getParam(&inForce);
  ASSERT_GE(inForce.sockfd, 0);

  Inbox inbox;
  wrapper->setRxCallBack(&inbox, recordDatagram);

  android::sp<android::ABuffer> outgoing = new android::ABuffer(64);
  outgoing->setRange(0, 16);
  EXPECT_EQ(16, wrapper->writeSock(outgoing));
  auto arrived = peer.receive();
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(16u, arrived->bytes.size());

  const uint8_t reply[] = {0x80, 0x60, 0x01, 0x02, 0xAA};
  peer.sendTo(localPortOf(inForce.sockfd), reply, sizeof(reply));
  for (int i = 0; i < 200 && inbox.datagrams == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(1, inbox.datagrams.load());
  EXPECT_EQ(258, inbox.lastSlot.load());
  EXPECT_EQ(sizeof(reply), inbox.lastSize.load());
  wrapper->setRxCallBack(nullptr, nullptr);
  EXPECT_TRUE(log.contains("receiveThread:leave ERROR=0"));
}

INSTANTIATE_TEST_SUITE_P(Families, SmokeTest, ::testing::ValuesIn(kBothFamilies),
                         FamilyParamName());

}  // namespace
}  // namespace test
}  // namespace quorin
