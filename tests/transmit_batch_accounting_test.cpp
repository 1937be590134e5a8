// SPDX-License-Identifier: Apache-2.0
// What a batch records beside the datagrams: a marker pair per buffer keyed by
// its slot, the counters per datagram, one error line and one failure per
// failed call, and nothing at all once the sticky error is set or for an empty
// batch.
#include <SocketWrapper.h>

#include <cutils/trace.h>
#include <gtest/gtest.h>

#include "support/batch_frame.h"
#include "support/broadcast_peer.h"
#include "support/data_usage_log.h"
#include "support/log_capture.h"
#include "support/send_failure_scene.h"
#include "support/stats_of.h"
#include "support/trace_capture.h"
#include "support/udp_peer.h"
#include "support/wrapper_for.h"

#include <cerrno>
#include <chrono>
#include <vector>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;

constexpr const char* kMarkerName = "RTS-SOCKWRP";
constexpr size_t kTooLong = 65507 + 1;

std::vector<TraceMarker> markersOf(char phase, int32_t from, int32_t to) {
  std::vector<TraceMarker> markers;
  for (int32_t slot = from; slot < to; ++slot) markers.push_back({phase, kMarkerName, slot});
  return markers;
}

void append(std::vector<TraceMarker>& to, const std::vector<TraceMarker>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

class BatchMarkerTest : public ::testing::Test {
 protected:
  BatchMarkerTest()
      : mPeer(Family::kV4), mWrapper(wrapperFor(loopbackRecord(Family::kV4, mPeer.port()))) {
    makeRoomForFrames(mPeer);
  }

  UdpPeer mPeer;
  android::sp<SocketWrapper> mWrapper;
};

// 70 equal datagrams take two segmented calls of 64 and 6: each call's
// buffers are begun before it and ended after it.
TEST_F(BatchMarkerTest, EachBufferIsBracketedAroundTheCallThatCarriedIt) {
  TraceCapture trace(ATRACE_TAG_VIDEO);
  ASSERT_EQ(70, sendFrame(*mWrapper, patternedFrame(frameSizes(70, 100, 100), 1000)));
  std::vector<TraceMarker> expected = markersOf('S', 1000, 1064);
  append(expected, markersOf('F', 1000, 1064));
  append(expected, markersOf('S', 1064, 1070));
  append(expected, markersOf('F', 1064, 1070));
  EXPECT_EQ(expected, trace.markers());
  EXPECT_EQ(70u, receiveUpTo(mPeer, 70).size());
}

TEST_F(BatchMarkerTest, BuffersNotSentKeepOnlyTheirBeginMarker) {
  TraceCapture trace(ATRACE_TAG_VIDEO);
  ASSERT_EQ(1, sendFrame(*mWrapper, patternedFrame({100, kTooLong, 100}, -7)));
  std::vector<TraceMarker> expected = markersOf('S', -7, -4);
  append(expected, markersOf('F', -7, -6));
  EXPECT_EQ(expected, trace.markers());
}

TEST_F(BatchMarkerTest, NoMarkersWithoutTheVideoCategory) {
  TraceCapture trace(~static_cast<uint64_t>(ATRACE_TAG_VIDEO));
  ASSERT_EQ(30, sendFrame(*mWrapper, patternedFrame(frameSizes(30, 1200, 700))));
  ASSERT_EQ(3, sendFrame(*mWrapper, patternedFrame({10, 20, 30})));
  EXPECT_TRUE(trace.markers().empty());
}

// A segmented frame, a sendmmsg batch, one cut short and one that fails: every
// datagram that left is counted with its bytes, the failed call once.
TEST(BatchCounterTest, CountsEveryDatagramThatLeftAndEachFailedCall) {
  UdpPeer peer(Family::kV4);
  makeRoomForFrames(peer);
  android::sp<SocketWrapper> wrapper = wrapperFor(loopbackRecord(Family::kV4, peer.port()));

  ASSERT_EQ(30, sendFrame(*wrapper, patternedFrame(frameSizes(30, 1200, 700))));
  ASSERT_EQ(3, sendFrame(*wrapper, patternedFrame({10, 20, 30})));
  ASSERT_EQ(1, sendFrame(*wrapper, patternedFrame({40, kTooLong, 50})));
  Sock_stats stats = statsOf(*wrapper);
  EXPECT_EQ(34u, stats.sent_datagrams);
  EXPECT_EQ(29u * 1200 + 700 + 10 + 20 + 30 + 40, stats.sent_bytes);
  EXPECT_EQ(0u, stats.send_failures) << "a sendmmsg cut short reports no error";

  ASSERT_EQ(-EMSGSIZE, sendFrame(*wrapper, patternedFrame({kTooLong, 50, 60})));
  stats = statsOf(*wrapper);
  EXPECT_EQ(34u, stats.sent_datagrams);
  EXPECT_EQ(1u, stats.send_failures);
  EXPECT_EQ(EMSGSIZE, stats.last_send_error);
}

class BatchFailureTest : public ::testing::TestWithParam<SendFailure> {};

// Sends until a batch is not sent whole; each cause fails within a few.
TEST_P(BatchFailureTest, FailedFirstCallReturnsTheNegatedErrorWithOneLine) {
  const SendFailure& failure = GetParam();
  LogCapture log;
  SendFailureScene scene;
  failure.prepare(scene);
  if (!scene.skipReason.empty()) GTEST_SKIP() << scene.skipReason;
  ASSERT_NE(nullptr, scene.wrapper.get());
  const Frame frame = patternedFrame(scene.sizes);
  log.clear();

  int result = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    result = sendFrame(*scene.wrapper, frame);
    if (result != static_cast<int>(frame.size())) break;
  }
  EXPECT_EQ(-failure.error, result);

  ASSERT_NO_FATAL_FAILURE(expectFailureLines(log.lines(), "writeSockBatch", failure));
  scene.wrapper.clear();
  auto usage = lastDataUsage(log);
  ASSERT_TRUE(usage.has_value());
  long long frameBytes = 0;
  for (size_t size : scene.sizes) frameBytes += static_cast<long long>(size);
  EXPECT_EQ(0, usage->sent % frameBytes) << "only whole frames were sent";
}

INSTANTIATE_TEST_SUITE_P(Causes, BatchFailureTest, ::testing::ValuesIn(sendFailures()),
                         SendFailureName());

// Connecting to the limited broadcast address without SO_BROADCAST is refused
// by the kernel itself: from then on the object drops every buffer.
TEST(BatchStickyErrorTest, DropsTheWholeBatchSilentlyAndReportsItSent) {
  LogCapture log;
  UdpPeer peer(Family::kV4);
  android::sp<SocketWrapper> wrapper = wrapperFor(broadcastPeerRecord(peer.port()));
  ASSERT_EQ(1u, log.countPrefix("setUdpConnect: socket connect failed"));
  TraceCapture trace(ATRACE_TAG_VIDEO);
  log.clear();

  EXPECT_EQ(30, sendFrame(*wrapper, patternedFrame(frameSizes(30, 1200, 700))));
  EXPECT_EQ(3, sendFrame(*wrapper, patternedFrame({kTooLong, 1, 2})));

  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(trace.markers().empty());
  EXPECT_FALSE(peer.receive(milliseconds(100)).has_value());
  wrapper.clear();
  auto usage = lastDataUsage(log);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(0, usage->sent);
}

TEST(BatchEmptyTest, SendsNothingAndReturnsZero) {
  LogCapture log;
  TraceCapture trace(ATRACE_TAG_VIDEO);
  UdpPeer peer(Family::kV4);
  android::sp<SocketWrapper> wrapper = wrapperFor(loopbackRecord(Family::kV4, peer.port()));
  const Frame frame = patternedFrame({100});
  log.clear();

  EXPECT_EQ(0, wrapper->writeSockBatch(nullptr, 0));
  EXPECT_EQ(0, wrapper->writeSockBatch(frame.data(), 0));

  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(trace.markers().empty());
  EXPECT_FALSE(peer.receive(milliseconds(100)).has_value());
}

}  // namespace
}  // namespace test
}  // namespace quorin
