// SPDX-License-Identifier: Apache-2.0
// A frame whose packets exceed the path MTU cannot go segmented, and the
// kernel says so; that must not cost later frames of smaller packets the
// offload. The path is the loopback of a namespace of the test's own, its MTU
// lowered to IPv6's minimum.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/batch_frame.h"
#include "support/log_capture.h"
#include "support/loopback_route.h"
#include "support/netns.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"
#include "testkit/send_path_refusal.h"

#include <sys/syscall.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

constexpr int kPathMtu = 1280;

// The small frame goes where sendmmsg fails outright: only a segmented send
// delivers it, so a refusal remembered from the large frame fails it.
TEST(BatchPathMtuTest, FrameAboveThePathMtuArrivesAndTheNextStillGoesSegmented) {
  if (!isRoot()) GTEST_SKIP() << "creating a network namespace needs root";
  std::string error;
  const auto netns = ScopedNetns::create("swmtu0", "swmtu1", &error);
  if (!netns) GTEST_SKIP() << "no network namespace for the test: " << error;
  ASSERT_TRUE(netns->setMtu("lo", kPathMtu));

  for (const LoopbackRoute& route : kLoopbackRoutes) {
    SCOPED_TRACE(route.name);
    LogCapture log;
    std::unique_ptr<UdpPeer> peer;
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    ASSERT_TRUE(netns->runInside([&] {
      peer = std::make_unique<UdpPeer>(route.peerFamily);
      makeRoomForFrames(*peer);
      wrapper->setParam(loopbackRecordOver(route, peer->port()));
    }));
    log.clear();

    const Frame large = patternedFrame(frameSizes(10, kPathMtu + 100, 900));
    ASSERT_EQ(10, sendFrame(*wrapper, large)) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(validBytesOf(large), bytesOf(receiveUpTo(*peer, 10)));

    const Frame small = patternedFrame(frameSizes(30, 1200, 700));
    int sent = 0;
    const std::string skip = testkit::runWithSyscallsFailing(
        {{SYS_sendmmsg, EPERM}}, [&] { sent = sendFrame(*wrapper, small); });
    ASSERT_TRUE(skip.empty()) << skip;
    ASSERT_EQ(30, sent) << "not segmented: " << ::testing::PrintToString(log.messages());
    EXPECT_EQ(validBytesOf(small), bytesOf(receiveUpTo(*peer, 30)));
    EXPECT_EQ(std::vector<std::string>{}, log.messages());
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
