// SPDX-License-Identifier: Apache-2.0
// What a batch puts on the wire: every buffer's valid range as one datagram, in
// order, with the socket's traffic class, whichever system call carried it:
// a segmented send, sendmmsg, or one writeSock per buffer where the kernel
// refuses the others.
#include <SocketWrapper.h>

#include <android/log.h>
#include <gtest/gtest.h>

#include "support/batch_frame.h"
#include "support/data_usage_log.h"
#include "support/log_capture.h"
#include "support/udp_peer.h"
#include "testkit/send_path_refusal.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;

constexpr int kEf = 46;
constexpr int kEct1 = 1;

const char* const kSegmentationRefusedLine =
    "writeSockBatch: segmentation offload refused Invalid argument(22), sending without it";
const char* const kMultiMessageRefusedLine =
    "writeSockBatch: sendmmsg refused Function not implemented(38), sending one datagram per call";

using testkit::acceptWithoutChecksum;
using testkit::runWithSyscallsFailing;
using testkit::setChecksumOff;

long long totalBytes(const std::vector<size_t>& sizes) {
  return static_cast<long long>(std::accumulate(sizes.begin(), sizes.end(), size_t{0}));
}

// A wrapper connected to a peer that records the traffic class of each datagram.
class BatchDelivery {
 public:
  explicit BatchDelivery(Family family) : mPeer(family, true), mWrapper(new SocketWrapper()) {
    makeRoomForFrames(mPeer);
    Sock_param param = loopbackRecord(family, mPeer.port());
    param.dscp = kEf;
    mWrapper->setParam(param);
    Sock_param inForce;
    mWrapper->getParam(&inForce);
    mFd = inForce.sockfd;
  }

  UdpPeer& peer() { return mPeer; }
  SocketWrapper& wrapper() { return *mWrapper; }
  int fd() const { return mFd; }
  // Drops the wrapper, which logs its byte counts.
  void finish() { mWrapper.clear(); }

  // Sends the frame and checks that exactly its datagrams arrived, in order.
  void expectDelivered(const Frame& frame) {
    ASSERT_EQ(static_cast<int>(frame.size()), sendFrame(*mWrapper, frame));
    const auto arrived = receiveUpTo(mPeer, frame.size());
    EXPECT_EQ(validBytesOf(frame), bytesOf(arrived));
    EXPECT_FALSE(mPeer.receive(milliseconds(0)).has_value()) << "more datagrams than buffers";
  }

 private:
  UdpPeer mPeer;
  android::sp<SocketWrapper> mWrapper;
  int mFd = -1;
};

class BatchFamilyTest : public ::testing::TestWithParam<Family> {};

// The ECN bits go beside the DSCP, as a sender doing congestion control sets
// them: each segment must carry the socket's whole byte.
TEST_P(BatchFamilyTest, FrameArrivesAsItsDatagramsInOrderWithTheSocketsTrafficClass) {
  LogCapture log;
  BatchDelivery delivery(GetParam());
  ASSERT_EQ(0, delivery.wrapper().setEcn(kEct1));
  const int trafficClass = kEf << 2 | kEct1;
  const auto sizes = frameSizes(30, 1200, 700);
  const Frame frame = patternedFrame(sizes, 5000);
  log.clear();

  ASSERT_EQ(30, sendFrame(delivery.wrapper(), frame));

  const auto arrived = receiveUpTo(delivery.peer(), 30);
  EXPECT_EQ(validBytesOf(frame), bytesOf(arrived));
  for (size_t i = 0; i < arrived.size(); ++i) {
    EXPECT_EQ(trafficClass, arrived[i].trafficClass) << "datagram " << i;
  }
  for (size_t i = 0; i < frame.size(); ++i) {
    EXPECT_EQ(i % 256, frame[i]->offset());
    EXPECT_EQ(sizes[i], frame[i]->size());
    EXPECT_EQ(5000 + static_cast<int32_t>(i), frame[i]->int32Data());
  }
  EXPECT_TRUE(log.lines().empty()) << log.lines().front().message;
  delivery.finish();
  auto usage = lastDataUsage(log);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(totalBytes(sizes), usage->sent);
}

// The kernel refuses to segment datagrams without a checksum, as a device
// without offload does: the frame still arrives, by sendmmsg, and the refusal
// is said once. A second frame sent where a segmented call would fail outright
// shows that the refusal was remembered.
TEST_P(BatchFamilyTest, RefusedSegmentationSendsByTheNextPathAndIsNotTriedAgain) {
  LogCapture log;
  BatchDelivery delivery(GetParam());
  log.clear();
  if (GetParam() == Family::kV6) {
    ASSERT_EQ(0, acceptWithoutChecksum(delivery.peer().fd()));
  }
  ASSERT_EQ(0, setChecksumOff(delivery.fd(), GetParam(), true));

  delivery.expectDelivered(patternedFrame(frameSizes(30, 1200, 700)));
  ASSERT_EQ(1u, log.lines().size());
  EXPECT_EQ(kSegmentationRefusedLine, log.lines()[0].message);
  EXPECT_EQ(ANDROID_LOG_WARN, log.lines()[0].priority);

  ASSERT_EQ(0, setChecksumOff(delivery.fd(), GetParam(), false));
  const std::string skip = runWithSyscallsFailing({{SYS_sendmsg, EPERM}}, [&] {
    delivery.expectDelivered(patternedFrame(frameSizes(30, 1200, 700)));
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(1u, log.lines().size());
}

INSTANTIATE_TEST_SUITE_P(Families, BatchFamilyTest, ::testing::ValuesIn(kBothFamilies),
                         FamilyParamName());

struct ShapeCase {
  const char* name;
  std::vector<size_t> sizes;
};

std::vector<size_t> mixedSizes(size_t count) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) sizes.push_back(1 + (i * 389) % 1400);
  return sizes;
}

// Sizes that take each path and each limit of a call. The kernel cuts a
// segmented send every segment size, so a longer or empty last buffer must
// not go that way.
const ShapeCase kShapes[] = {
    {"MixedSizes", {100, 1200, 50, 1200, 900}},
    {"LastLongerThanTheRest", {1200, 1200, 1200, 1300}},
    {"EmptyLast", {1200, 1200, 0}},
    {"AllEmpty", {0, 0, 0}},
    {"OneBuffer", {700}},
    {"MoreThan64Equal", frameSizes(150, 300, 100)},
    {"MoreBytesThanOneCallCarries", frameSizes(60, 1400, 1400)},
    {"MoreThan64Mixed", mixedSizes(100)},
    {"TooLargeToSegment", {40000, 40000}},
};

void PrintTo(const ShapeCase& shape, std::ostream* out) { *out << shape.name; }

class BatchShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(BatchShapeTest, EveryBufferArrivesAsItsOwnDatagramInOrder) {
  LogCapture log;
  BatchDelivery delivery(Family::kV4);
  log.clear();
  delivery.expectDelivered(patternedFrame(GetParam().sizes));
  EXPECT_TRUE(log.lines().empty());
  delivery.finish();
  auto usage = lastDataUsage(log);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(totalBytes(GetParam().sizes), usage->sent);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BatchShapeTest, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase>& row) {
                           return std::string(row.param.name);
                         });

// Where sendmmsg is missing (filtered, as sandboxes do), every buffer goes by
// writeSock; a run of equal buffers still goes segmented. A later batch on a
// thread where sendmmsg would fail outright shows the refusal remembered.
TEST(BatchFallbackTest, WithoutSendmmsgEachBufferGoesByWriteSock) {
  LogCapture log;
  BatchDelivery delivery(Family::kV4);
  log.clear();
  std::string skip = runWithSyscallsFailing(
      {{SYS_sendmmsg, ENOSYS}}, [&] { delivery.expectDelivered(patternedFrame(mixedSizes(40))); });
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(1u, log.lines().size());
  EXPECT_EQ(kMultiMessageRefusedLine, log.lines()[0].message);

  skip = runWithSyscallsFailing({{SYS_sendmmsg, EPERM}}, [&] {
    delivery.expectDelivered(patternedFrame(mixedSizes(40)));
    delivery.expectDelivered(patternedFrame(frameSizes(30, 1200, 700)));
  });
  ASSERT_TRUE(skip.empty()) << skip;
  EXPECT_EQ(1u, log.lines().size());

  // A failure on this path is writeSock's own, with its line.
  log.clear();
  const Frame tooLong = patternedFrame({100, 65507 + 1, 100});
  EXPECT_EQ(1, sendFrame(delivery.wrapper(), tooLong));
  EXPECT_EQ(std::vector<std::string>{"writeSock: socket write failed Message too long(90)"},
            log.messages());
}

// A datagram the kernel will not take ends a sendmmsg early: the batch reports
// how many left, and the caller's resend of the rest meets the error.
TEST(BatchPartialTest, ReturnsHowManyLeftAndTheResendMeetsTheError) {
  LogCapture log;
  BatchDelivery delivery(Family::kV4);
  log.clear();
  const Frame frame = patternedFrame({100, 65507 + 1, 100});

  EXPECT_EQ(1, sendFrame(delivery.wrapper(), frame));
  const auto arrived = receiveUpTo(delivery.peer(), 3, milliseconds(200));
  ASSERT_EQ(1u, arrived.size());
  EXPECT_EQ(validBytesOf(frame)[0], arrived[0].bytes);
  EXPECT_TRUE(log.lines().empty());

  EXPECT_EQ(-EMSGSIZE, delivery.wrapper().writeSockBatch(frame.data() + 1, 2));
  EXPECT_EQ(std::vector<std::string>{"writeSockBatch: socket write failed Message too long(90)"},
            log.messages());
  EXPECT_FALSE(delivery.peer().receive(milliseconds(100)).has_value());
}

}  // namespace
}  // namespace test
}  // namespace quorin
