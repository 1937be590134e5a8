// SPDX-License-Identifier: Apache-2.0
// Asynchronous trace markers around each send: only with the video category
// on, keyed by the buffer's integer slot, and with the category looked up
// afresh for each marker.
#include <SocketWrapper.h>

#include <cutils/trace.h>
#include <gtest/gtest.h>

#include "support/patterned_buffer.h"
#include "support/trace_capture.h"
#include "support/udp_peer.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <vector>

namespace quorin {
namespace test {
namespace {

constexpr const char* kMarkerName = "RTS-SOCKWRP";
constexpr int32_t kCookie = -123456789;

struct CategoryCase {
  const char* name;
  uint64_t tags;
  bool marked;
};

const CategoryCase kCategories[] = {
    {"video only", ATRACE_TAG_VIDEO, true},
    {"video among others", ATRACE_TAG_VIDEO | ATRACE_TAG_AUDIO | ATRACE_TAG_ALWAYS, true},
    {"everything but video", ~static_cast<uint64_t>(ATRACE_TAG_VIDEO), false},
    {"tracing off", 0, false},
};

class TransmitTraceTest : public ::testing::Test {
 protected:
  TransmitTraceTest() : mPeer(Family::kV4), mWrapper(new SocketWrapper()) {
    mWrapper->setParam(loopbackRecord(Family::kV4, mPeer.port()));
  }

  UdpPeer mPeer;
  android::sp<SocketWrapper> mWrapper;
};

TEST_F(TransmitTraceTest, BracketsASuccessfulSendOnlyWithTheVideoCategory) {
  for (const CategoryCase& category : kCategories) {
    SCOPED_TRACE(category.name);
    TraceCapture trace(category.tags);
    ASSERT_EQ(64, mWrapper->writeSock(patternedBuffer(128, 8, 64, kCookie)));
    std::vector<TraceMarker> expected;
    if (category.marked) {
      expected = {{'S', kMarkerName, kCookie}, {'F', kMarkerName, kCookie}};
    }
    EXPECT_EQ(expected, trace.markers());
    ASSERT_TRUE(mPeer.receive().has_value());
  }
}

TEST_F(TransmitTraceTest, CookieIsTheSlotWhateverItsValue) {
  TraceCapture trace(ATRACE_TAG_VIDEO);
  for (int32_t slot :
       {0, 1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE(slot);
    trace.clear();
    ASSERT_EQ(16, mWrapper->writeSock(patternedBuffer(16, 0, 16, slot)));
    const std::vector<TraceMarker> expected = {{'S', kMarkerName, slot}, {'F', kMarkerName, slot}};
    EXPECT_EQ(expected, trace.markers());
  }
}

TEST_F(TransmitTraceTest, FailedSendLeavesOnlyTheBeginMarker) {
  TraceCapture trace(ATRACE_TAG_VIDEO);
  ASSERT_EQ(-EMSGSIZE, mWrapper->writeSock(patternedBuffer(65507 + 1, 0, 65507 + 1, kCookie)));
  const std::vector<TraceMarker> expected = {{'S', kMarkerName, kCookie}};
  EXPECT_EQ(expected, trace.markers());
}

TEST_F(TransmitTraceTest, CategoryTurnedOffDuringTheSendDropsTheEndMarker) {
  TraceCapture trace(ATRACE_TAG_VIDEO);
  trace.onMarker([](const TraceMarker& marker) {
    if (marker.phase == 'S') quorin_trace_set_enabled_tags(0);
  });
  ASSERT_EQ(32, mWrapper->writeSock(patternedBuffer(32, 0, 32, kCookie)));
  const std::vector<TraceMarker> expected = {{'S', kMarkerName, kCookie}};
  EXPECT_EQ(expected, trace.markers());
  EXPECT_TRUE(mPeer.receive().has_value());
}

}  // namespace
}  // namespace test
}  // namespace quorin
