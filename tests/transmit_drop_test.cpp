// SPDX-License-Identifier: Apache-2.0
// Once a connect has failed, every buffer is dropped unsent and reported as
// sent, for the rest of the object's life.
#include <SocketWrapper.h>

#include <cutils/trace.h>
#include <gtest/gtest.h>

#include "support/broadcast_peer.h"
#include "support/data_usage_log.h"
#include "support/log_capture.h"
#include "support/patterned_buffer.h"
#include "support/trace_capture.h"
#include "support/udp_peer.h"

#include <chrono>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;

void expectDroppedSilently(SocketWrapper& wrapper, LogCapture& log, TraceCapture& trace,
                           UdpPeer& peer) {
  log.clear();
  trace.clear();
  EXPECT_EQ(200, wrapper.writeSock(patternedBuffer(4096, 10, 200, 42)));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(trace.markers().empty());
  EXPECT_FALSE(peer.receive(milliseconds(100)).has_value());
}

TEST(TransmitDropTest, AfterAFailedConnectBuffersAreDroppedEvenOnceConnected) {
  LogCapture log;
  TraceCapture trace(ATRACE_TAG_VIDEO);
  UdpPeer peer(Family::kV4);
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(broadcastPeerRecord(peer.port()));
  ASSERT_EQ(1u, log.count("setUdpConnect: socket connect failed Permission denied(13)"));
  Sock_param inForce;
  wrapper->getParam(&inForce);
  {
    SCOPED_TRACE("after the failed connect");
    expectDroppedSilently(*wrapper, log, trace, peer);
  }

  UdpPeer laterPeer(Family::kV4);
  wrapper->setParam(loopbackRecord(Family::kV4, laterPeer.port()));
  ASSERT_EQ(laterPeer.port(), peerPortOf(inForce.sockfd)) << "the later connect did not succeed";
  ASSERT_EQ(0u, log.countPrefix("setUdpConnect: socket connect failed"));
  {
    SCOPED_TRACE("after a later successful connect");
    expectDroppedSilently(*wrapper, log, trace, laterPeer);
  }

  wrapper.clear();
  auto usage = lastDataUsage(log);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(0, usage->sent);
}

}  // namespace
}  // namespace test
}  // namespace quorin
