// SPDX-License-Identifier: Apache-2.0
// Receive information: what the receive thread records about each datagram in
// its buffer's meta() when asked, and that it records nothing otherwise.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/loopback_route.h"
#include "support/meta_inbox.h"
#include "support/receiving_wrapper.h"
#include "support/route_receiver.h"
#include "support/rx_inbox.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorin {
namespace test {
namespace {

constexpr uint32_t kAllRxInfo = RX_INFO_ARRIVAL_TIME | RX_INFO_TOS | RX_INFO_SOURCE;

// DSCP 46 with ECT(1), then nothing, alternating, so that a value kept from
// the datagram before would show.
TEST(ReceiveInformationTest, EachDatagramCarriesTheByteItsSenderSet) {
  constexpr int kMarked = (46 << 2) | 1;
  for (const LoopbackRoute& route : kLoopbackRoutes) {
    SCOPED_TRACE(route.name);
    MetaInbox inbox;
    RouteReceiver fixture(route, RX_INFO_TOS);
    fixture.start(inbox);
    for (int i = 0; i < 6; ++i) fixture.sendMarked(i % 2 == 0 ? kMarked : 0);
    ASSERT_TRUE(inbox.waitForCount(6));
    const std::vector<Seen> seen = inbox.seen();
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(seen[i].tos.has_value());
      EXPECT_EQ(i % 2 == 0 ? kMarked : 0, *seen[i].tos);
      EXPECT_FALSE(seen[i].timeNs.has_value()) << "only what the mask asks for";
      EXPECT_EQ(1u, seen[i].entries);
    }
  }
}

TEST(ReceiveInformationTest, ArrivalTimeLiesBetweenTheSendAndTheCallback) {
  MetaInbox inbox;
  RouteReceiver fixture(kLoopbackRoutes[0], RX_INFO_ARRIVAL_TIME);
  fixture.start(inbox);
  std::vector<int64_t> sentAt;
  for (int i = 0; i < 20; ++i) {
    sentAt.push_back(realtimeNs());
    fixture.send(60);
    ASSERT_TRUE(inbox.waitForCount(sentAt.size()));
  }
  const std::vector<Seen> seen = inbox.seen();
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(seen[i].timeNs.has_value());
    EXPECT_LE(sentAt[i], *seen[i].timeNs);
    EXPECT_LE(*seen[i].timeNs, seen[i].callbackNs);
    EXPECT_FALSE(seen[i].tos.has_value());
  }
}

// Off, nothing is recorded, not even for a truncated datagram, which is
// counted all the same; and a key the callback added to a buffer that is
// then reused for the next datagram is gone.
TEST(ReceiveInformationTest, OffByDefaultNothingIsRecordedAndTruncationIsStillCounted) {
  MetaInbox inbox(MetaInbox::Mode::kAddOwnKey);
  RouteReceiver fixture(kLoopbackRoutes[0], 0);
  fixture.start(inbox);
  for (size_t size : {100u, 5000u, 4096u, 30u}) fixture.send(size);
  ASSERT_TRUE(inbox.waitForCount(4));
  const std::vector<Seen> seen = inbox.seen();
  const size_t kDelivered[] = {100, 4096, 4096, 30};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kDelivered[i], seen[i].size);
    EXPECT_EQ(0u, seen[i].entries);
  }
  const Sock_stats stats = fixture.stats();
  EXPECT_EQ(1u, stats.truncated_datagrams);
  EXPECT_EQ(4u, stats.received_datagrams);
  EXPECT_EQ(100u + 4096 + 4096 + 30, stats.received_bytes);
}

TEST(ReceiveInformationTest, TruncatedDatagramCarriesItsFullSizeAndTheNextOneDoesNot) {
  MetaInbox inbox;
  RouteReceiver fixture(kLoopbackRoutes[1], kAllRxInfo);
  fixture.start(inbox);
  for (size_t size : {5000u, 100u, 4097u, 4096u}) fixture.sendMarked(0xB8, size);
  ASSERT_TRUE(inbox.waitForCount(4));
  const std::vector<Seen> seen = inbox.seen();
  const struct {
    size_t delivered;
    std::optional<int32_t> original;
  } kExpected[] = {{4096, 5000}, {100, std::nullopt}, {4096, 4097}, {4096, std::nullopt}};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kExpected[i].delivered, seen[i].size);
    EXPECT_EQ(kExpected[i].original, seen[i].originalSize);
    EXPECT_TRUE(seen[i].timeNs.has_value());
    EXPECT_EQ(std::optional<int32_t>(0xB8), seen[i].tos);
  }
  EXPECT_EQ(2u, fixture.stats().truncated_datagrams);
}

// A caller that keeps a datagram's message but not its buffer keeps what
// that datagram carried: later datagrams do not write into it.
TEST(ReceiveInformationTest, AMessageKeptWithoutItsBufferStaysTheDatagramsOwn) {
  MetaInbox inbox(MetaInbox::Mode::kKeepOnlyMeta);
  RouteReceiver fixture(kLoopbackRoutes[0], kAllRxInfo);
  fixture.start(inbox);
  for (int i = 0; i < 4; ++i) fixture.sendMarked(i << 2, i == 0 ? 5000 : 50);
  ASSERT_TRUE(inbox.waitForCount(4));
  fixture.wrapper->setRxCallBack(nullptr, nullptr);
  const auto kept = inbox.kept();
  ASSERT_EQ(4u, kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    const Seen now = seenIn(kept[i]);
    EXPECT_EQ(static_cast<int32_t>(i << 2), now.tos);
    EXPECT_EQ(i == 0 ? std::optional<int32_t>(5000) : std::nullopt, now.originalSize);
    EXPECT_EQ(inbox.seen()[i].timeNs, now.timeNs);
  }
}

TEST(ReceiveInformationTest, MaskIsRefusedWithUnknownBitsOrWhileReceiving) {
  ReceivingWrapper rx;
  SocketWrapper& wrapper = *rx.wrapper();
  for (uint32_t mask : {1u << 3, 1u << 31, 0xFFFFFFFFu}) {
    EXPECT_EQ(-EINVAL, wrapper.setRxInfo(mask)) << mask;
  }
  for (uint32_t mask : {0u, uint32_t{RX_INFO_ARRIVAL_TIME}, uint32_t{RX_INFO_TOS},
                        uint32_t{RX_INFO_SOURCE}, kAllRxInfo}) {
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
