// SPDX-License-Identifier: Apache-2.0
// Nothing is lost: a paced loopback stream arrives complete, in order, each
// datagram once and byte-identical, with its sequence number in the slot, and
// both objects' byte counts match the stream exactly.
#include <gtest/gtest.h>

#include "support/data_usage_log.h"
#include "support/load_scale.h"
#include "support/log_capture.h"
#include "support/udp_peer.h"
#include "testkit/paced_stream.h"

namespace quorin {
namespace test {
namespace {

class ReliabilityStreamTest : public ::testing::TestWithParam<Family> {};

TEST_P(ReliabilityStreamTest, PacedStreamArrivesCompleteOnceAndIntact) {
  const uint32_t count = static_cast<uint32_t>(loadCount(100000, 20000));
  LogCapture log;
  testkit::PacedStream stream(GetParam(), count, 32);
  const testkit::StreamReport report = stream.run();

  EXPECT_FALSE(report.stalled);
  EXPECT_EQ(0u, report.writeErrors);
  EXPECT_EQ(count, report.sent);
  EXPECT_EQ(report.sent, report.delivered);
  EXPECT_EQ(0u, report.mismatched) << "first at datagram " << report.firstMismatch;
  EXPECT_EQ(0u, report.wrongSlot);
  EXPECT_EQ(report.bytesSent, report.bytesDelivered);

  const auto sender = dataUsageOf(log, report.senderFd);
  const auto receiver = dataUsageOf(log, report.receiverFd);
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(receiver.has_value());
  EXPECT_EQ(report.bytesSent, sender->sent);
  EXPECT_EQ(0, sender->received);
  EXPECT_EQ(0, receiver->sent);
  EXPECT_EQ(report.bytesSent, receiver->received);
  EXPECT_EQ(0u, log.countPrefix("writeSock:"));
  EXPECT_EQ(0u, log.countPrefix("readSock:"));
  EXPECT_EQ(0u, log.countPrefix("receiveThread:recevie empty buffer"));
  EXPECT_EQ(1u, log.count("receiveThread:leave ERROR=0"));
  RecordProperty("datagrams", static_cast<int>(report.delivered));
  RecordProperty("bytes", std::to_string(report.bytesDelivered));
}

INSTANTIATE_TEST_SUITE_P(Families, ReliabilityStreamTest, ::testing::ValuesIn(kBothFamilies),
                         FamilyParamName());

}  // namespace
}  // namespace test
}  // namespace quorin
