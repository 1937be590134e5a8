// SPDX-License-Identifier: Apache-2.0
// What leaves the socket: exactly the buffer's valid range as one datagram,
// and every byte sent counted in the usage line of the destructor.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/data_usage_log.h"
#include "support/log_capture.h"
#include "support/patterned_buffer.h"
#include "support/udp_peer.h"

#include <chrono>
#include <vector>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;

struct RangeCase {
  const char* name;
  size_t capacity;
  size_t offset;
  size_t length;
};

const RangeCase kRanges[] = {
    {"100 bytes at offset 12", 4096, 12, 100},
    {"whole capacity", 4096, 0, 4096},
    {"last byte only", 4096, 4095, 1},
    {"empty range inside the buffer", 4096, 7, 0},
};

class TransmitPayloadTest : public ::testing::TestWithParam<Family> {
 protected:
  android::sp<SocketWrapper> connectedTo(const UdpPeer& peer) {
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    wrapper->setParam(loopbackRecord(GetParam(), peer.port()));
    return wrapper;
  }
};

TEST_P(TransmitPayloadTest, SendsExactlyTheValidRangeAsOneDatagram) {
  for (const RangeCase& range : kRanges) {
    SCOPED_TRACE(range.name);
    LogCapture log;
    UdpPeer peer(GetParam());
    android::sp<SocketWrapper> wrapper = connectedTo(peer);
    auto buffer = patternedBuffer(range.capacity, range.offset, range.length, 0x5eed);
    const std::vector<uint8_t> expected = validBytes(buffer);
    log.clear();

    EXPECT_EQ(static_cast<int>(range.length), wrapper->writeSock(buffer));

    auto arrived = peer.receive();
    ASSERT_TRUE(arrived.has_value());
    EXPECT_EQ(expected, arrived->bytes);
    EXPECT_FALSE(peer.receive(milliseconds(0)).has_value()) << "more than one datagram";
    EXPECT_EQ(range.offset, buffer->offset());
    EXPECT_EQ(range.length, buffer->size());
    EXPECT_EQ(0x5eed, buffer->int32Data());
    EXPECT_TRUE(log.lines().empty()) << "a successful send logs nothing";

    wrapper.clear();
    auto usage = lastDataUsage(log);
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(static_cast<long long>(range.length), usage->sent);
  }
}

TEST_P(TransmitPayloadTest, UsageSumsTheBytesOfEverySend) {
  LogCapture log;
  UdpPeer peer(GetParam());
  android::sp<SocketWrapper> wrapper = connectedTo(peer);
  const size_t lengths[] = {1, 100, 0, 1200, 4096};
  long long total = 0;
  for (size_t length : lengths) {
    auto buffer = patternedBuffer(4096, 4096 - length, length);
    EXPECT_EQ(static_cast<int>(length), wrapper->writeSock(buffer));
    auto arrived = peer.receive();
    ASSERT_TRUE(arrived.has_value());
    EXPECT_EQ(length, arrived->bytes.size());
    total += static_cast<long long>(length);
  }
  wrapper.clear();
  auto usage = lastDataUsage(log);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(total, usage->sent);
  EXPECT_EQ(0, usage->received);
}

INSTANTIATE_TEST_SUITE_P(Families, TransmitPayloadTest, ::testing::ValuesIn(kBothFamilies),
                         FamilyParamName());

}  // namespace
}  // namespace test
}  // namespace quorin
