// SPDX-License-Identifier: Apache-2.0
// One datagram's way from a real loopback socket to the callback: the buffer
// it arrives in, its sequence-number slot, and what is counted.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include <android/log.h>

#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"
#include "support/stats_of.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

constexpr size_t kCapacity = 4096;

struct SizeCase {
  size_t sent;
  int32_t slot;  // Sequence 0x1234 sent; what reaches the slot.
};

// Bytes 2 and 3 carry 0x12 0x34 when the datagram has them.
const SizeCase kSizeCases[] = {
    {1, 0}, {3, 0x1200}, {4, 0x1234}, {1200, 0x1234}, {4096, 0x1234}, {5000, 0x1234},
};

TEST(ReceiveDatagramTest, DeliversEachSizeInAFullCapacityBufferCutTo4096) {
  for (const SizeCase& row : kSizeCases) {
    SCOPED_TRACE("datagram of " + std::to_string(row.sent) + " bytes");
    ReceivingWrapper rx;
    RxInbox inbox;
    rx.startAndWaitUntilWaiting(inbox);
    const std::vector<uint8_t> sent = patternDatagram(row.sent, 0x1234);
    ASSERT_EQ(static_cast<long>(row.sent), rx.send(sent));
    ASSERT_TRUE(inbox.waitForCount(1));
    rx.stop();

    const Delivery got = inbox.deliveries().at(0);
    const size_t delivered = std::min(row.sent, kCapacity);
    EXPECT_EQ(&inbox, got.cookie);
    EXPECT_EQ(kCapacity, got.capacity);
    EXPECT_EQ(0u, got.offset);
    EXPECT_EQ(delivered, got.size);
    EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), sent.begin()));
    EXPECT_EQ(row.slot, got.slot);
    rx.destroy();
    EXPECT_TRUE(rx.log().contains(rx.dataUsageLine(0, static_cast<long long>(delivered))));
  }
}

TEST(ReceiveDatagramTest, EmptyDatagramReachesNoCallbackAndIsLoggedAsError) {
  ReceivingWrapper rx;
  RxInbox inbox;
  rx.startAndWaitUntilWaiting(inbox);
  ASSERT_EQ(0, rx.send({}));
  ASSERT_TRUE(rx.log().waitFor([](const LogLine& line) {
    return line.message == "receiveThread:recevie empty buffer ret=0" &&
           line.priority == ANDROID_LOG_ERROR;
  }));
  // A datagram sent after the empty one comes through: the thread went on.
  rx.send(patternDatagram(8, 7));
  ASSERT_TRUE(inbox.waitForCount(1));
  rx.stop();
  EXPECT_EQ(1u, inbox.count());
  EXPECT_EQ(8u, inbox.deliveries()[0].size);
  rx.destroy();
  EXPECT_TRUE(rx.log().contains(rx.dataUsageLine(0, 8)));
}

struct SlotCase {
  uint8_t byte2;
  uint8_t byte3;
  int32_t slot;
};

const SlotCase kSlotCases[] = {
    {0x01, 0x02, 258},    // most significant first, not 513
    {0xFF, 0xFE, 65534},  // unsigned: never negative
    {0x80, 0x00, 32768}, {0xFF, 0xFF, 65535}, {0x00, 0x00, 0},
};

TEST(ReceiveDatagramTest, SlotHoldsBytesTwoAndThreeAsUnsignedBigEndian) {
  ReceivingWrapper rx;
  RxInbox inbox;
  rx.startAndWaitUntilWaiting(inbox);
  for (const SlotCase& row : kSlotCases) {
    rx.send({0x80, 0x60, row.byte2, row.byte3, 0xAA, 0xBB});
  }
  ASSERT_TRUE(inbox.waitForCount(std::size(kSlotCases)));
  rx.stop();
  const auto got = inbox.deliveries();
  for (size_t i = 0; i < std::size(kSlotCases); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(kSlotCases[i].slot, got[i].slot);
  }
}

// The first datagram leaves 0xAB 0xCD at bytes 2 and 3 of whatever storage
// it used; the short ones after it must not pick those up.
TEST(ReceiveDatagramTest, ShortDatagramCountsMissingSequenceBytesAsZero) {
  ReceivingWrapper rx;
  RxInbox inbox;
  rx.startAndWaitUntilWaiting(inbox);
  std::vector<uint8_t> big = patternDatagram(kCapacity, 0xABCD);
  rx.send(big);
  rx.send({0x80, 0x60, 0x7E});
  rx.send({0x80, 0x60});
  rx.send({0x80});
  ASSERT_TRUE(inbox.waitForCount(4));
  rx.stop();
  const auto got = inbox.deliveries();
  EXPECT_EQ(0xABCD, got[0].slot);
  EXPECT_EQ(0x7E00, got[1].slot);
  EXPECT_EQ(3u, got[1].size);
  EXPECT_EQ(0, got[2].slot);
  EXPECT_EQ(0, got[3].slot);
}

TEST(ReceiveDatagramTest, EachDatagramGetsABufferNobodyElseHolds) {
  ReceivingWrapper rx;
  RxInbox inbox(RxInbox::Keep::kBuffers);
  rx.startAndWaitUntilWaiting(inbox);
  constexpr int kDatagrams = 5;
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < kDatagrams; ++i) {
    sent.push_back(patternDatagram(100 + i * 300, static_cast<uint16_t>(i)));
    std::fill(sent.back().begin() + 4, sent.back().end(), static_cast<uint8_t>(0x10 + i));
    rx.send(sent.back());
  }
  ASSERT_TRUE(inbox.waitForCount(kDatagrams));
  rx.stop();
  const auto got = inbox.deliveries();
  std::set<const android::ABuffer*> distinct;
  for (int i = 0; i < kDatagrams; ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    distinct.insert(got[i].identity);
    // Only the receive thread's own reference while the callback ran.
    EXPECT_EQ(1, got[i].strongCount);
    // What was kept is intact after every later datagram.
    const auto& kept = got[i].kept;
    ASSERT_EQ(sent[i].size(), kept->size());
    EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), kept->data()));
    EXPECT_EQ(i, kept->int32Data());
    // The inbox's reference and this copy's: the thread let go of its own.
    EXPECT_EQ(2, kept->getStrongCount());
  }
  EXPECT_EQ(static_cast<size_t>(kDatagrams), distinct.size());
}

// A callback that changes the range or the slot and keeps nothing must not
// leave its changes in the buffer the next datagram arrives in.
int shrinkAndScribble(void* cookie, const android::sp<android::ABuffer>& buffer) {
  RxInbox::callback(cookie, buffer);
  buffer->setRange(10, 1);
  buffer->setInt32Data(-5);
  return 0;
}

TEST(ReceiveDatagramTest, ChangesByACallbackDoNotCarryOver) {
  ReceivingWrapper rx;
  RxInbox inbox;
  rx.wrapper()->setRxCallBack(&inbox, shrinkAndScribble);
  rx.send(patternDatagram(300, 1));
  rx.send(patternDatagram(2000, 2));
  ASSERT_TRUE(inbox.waitForCount(2));
  rx.stop();
  const auto got = inbox.deliveries();
  EXPECT_EQ(0u, got[1].offset);
  EXPECT_EQ(2000u, got[1].size);
  EXPECT_EQ(2, got[1].slot);
}

struct ReadCase {
  const char* name;
  size_t offset;
  size_t length;
  size_t datagram;
  int result;
};

const ReadCase kReadCases[] = {
    {"whole buffer", 0, kCapacity, 50, 50},
    {"range inside the buffer", 100, 200, 50, 50},
    {"datagram cut to the range", 100, 200, 300, 200},
    {"empty datagram", 64, 64, 0, 0},
};

// readSock called directly, the receive thread not running.
TEST(ReceiveDatagramTest, ReadSockReceivesIntoTheRangeAndKeepsItsOffset) {
  ReceivingWrapper rx;
  long long counted = 0;
  for (const ReadCase& row : kReadCases) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> sent = patternDatagram(row.datagram, 9);
    ASSERT_EQ(static_cast<long>(row.datagram), rx.send(sent));
    android::sp<android::ABuffer> buffer = new android::ABuffer(kCapacity);
    std::fill(buffer->base(), buffer->base() + kCapacity, 0xEE);
    buffer->setRange(row.offset, row.length);

    EXPECT_EQ(row.result, rx.wrapper()->readSock(rx.sockfd(), buffer));
    EXPECT_EQ(row.offset, buffer->offset());
    EXPECT_EQ(static_cast<size_t>(row.result), buffer->size());
    EXPECT_TRUE(std::equal(buffer->data(), buffer->data() + row.result, sent.begin()));
    EXPECT_TRUE(std::all_of(buffer->base(), buffer->base() + row.offset,
                            [](uint8_t byte) { return byte == 0xEE; }));
    counted += row.result;
  }
  rx.destroy();
  EXPECT_TRUE(rx.log().contains(rx.dataUsageLine(0, counted)));
}

TEST(ReceiveDatagramTest, ReadSockFailureLeavesBufferAndCountsUnchanged) {
  ReceivingWrapper rx(Family::kV4, /*isBlock=*/false);
  android::sp<android::ABuffer> buffer = new android::ABuffer(kCapacity);
  buffer->setRange(8, 16);
  buffer->setInt32Data(77);
  rx.log().clear();

  EXPECT_EQ(-1, rx.wrapper()->readSock(rx.sockfd(), buffer));
  EXPECT_EQ(8u, buffer->offset());
  EXPECT_EQ(16u, buffer->size());
  EXPECT_EQ(77, buffer->int32Data());
  const std::string expected = std::string("readSock: socket read failed ") + strerror(EAGAIN) +
                               "(" + std::to_string(EAGAIN) + ")";
  const auto lines = rx.log().lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(expected, lines[0].message);
  EXPECT_EQ(ANDROID_LOG_ERROR, lines[0].priority);
  // Nothing to read is no failed read.
  const Sock_stats stats = statsOf(*rx.wrapper());
  EXPECT_EQ(0u, stats.receive_failures);
  EXPECT_EQ(0u, stats.receive_calls);
  rx.destroy();
  EXPECT_TRUE(rx.log().contains(rx.dataUsageLine(0, 0)));
}

}  // namespace
}  // namespace test
}  // namespace quorin
