// SPDX-License-Identifier: Apache-2.0
// Lifecycle under load: many start/stop cycles while a peer floods the socket,
// and many objects created, set up, started, fed and destroyed, leave the
// process with the descriptors and threads it had before. Leaks of memory are
// the sanitizer build's leak checker's to report at exit.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/data_usage_log.h"
#include "support/delivery_counter.h"
#include "support/load_scale.h"
#include "support/log_capture.h"
#include "support/receiving_wrapper.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"
#include "testkit/flood_thread.h"

#include <cstdint>

namespace quorin {
namespace test {
namespace {

using testkit::ProcessResources;

TEST(ReliabilityLifecycleTest, StartStopCyclesUnderFloodLeaveNothingBehind) {
  const int cycles = loadCount(10000, 2000);
  ReceivingWrapper rx;
  DeliveryCounter delivered;
  // A first cycle lets the runtime start whatever helper threads it keeps
  // (the thread sanitizer has one) before the count is taken.
  rx.wrapper()->setRxCallBack(&delivered, DeliveryCounter::callback);
  rx.stop();
  const ProcessResources before;
  uint64_t flooded = 0;
  {
    testkit::FloodThread flood(rx.peer(), localPortOf(rx.sockfd()), {1, 1500});
    ASSERT_TRUE(flood.waitUntilSent(100));
    for (int cycle = 0; cycle < cycles; ++cycle) {
      const uint64_t seen = delivered.count();
      rx.wrapper()->setRxCallBack(&delivered, DeliveryCounter::callback);
      // Most stops come before the new thread's first pass; every 100th
      // waits until the thread is busy with the flood.
      if (cycle % 100 == 0) {
        ASSERT_TRUE(delivered.waitForCount(seen + 1)) << "cycle " << cycle;
      }
      rx.stop();
    }
    flooded = flood.sent();
  }
  const ProcessResources after;

  EXPECT_EQ(before.descriptors, after.descriptors);
  EXPECT_EQ(before.threads, after.threads);
  EXPECT_EQ(static_cast<size_t>(cycles) + 1, rx.log().count("receiveThread:leave ERROR=0"));
  EXPECT_EQ(static_cast<size_t>(cycles) + 1, rx.log().count("setRxCallBack:wakeup success, ret=1"));
  EXPECT_EQ(0u, rx.log().countPrefix("readSock:"));
  EXPECT_GE(delivered.count(), static_cast<uint64_t>(cycles / 100));
  RecordProperty("cycles", cycles);
  RecordProperty("flooded", std::to_string(flooded));
  RecordProperty("delivered", std::to_string(delivered.count()));
}

// One object's whole life: set-up, a datagram each way, destruction.
void liveOneObject(UdpPeer& peer, DeliveryCounter& delivered, uint64_t nth) {
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(loopbackRecord(Family::kV4, peer.port()));
  const int fd = paramOf(*wrapper).sockfd;
  wrapper->setRxCallBack(&delivered, DeliveryCounter::callback);
  ASSERT_EQ(100, peer.sendTo(localPortOf(fd), patternDatagram(100, 1)));
  ASSERT_TRUE(delivered.waitForCount(nth)) << "object " << nth;
  android::sp<android::ABuffer> outgoing = new android::ABuffer(60);
  ASSERT_EQ(60, wrapper->writeSock(outgoing));
  ASSERT_TRUE(peer.receive().has_value());
}

TEST(ReliabilityLifecycleTest, ObjectsCreatedFedAndDestroyedLeaveNothingBehind) {
  const int objects = 1000;
  UdpPeer peer(Family::kV4);
  LogCapture log;
  DeliveryCounter delivered;
  liveOneObject(peer, delivered, 1);  // lets the runtime's helper threads start
  ASSERT_FALSE(HasFatalFailure());
  const ProcessResources before;
  for (int nth = 2; nth <= objects; ++nth) {
    liveOneObject(peer, delivered, static_cast<uint64_t>(nth));
    if (HasFatalFailure()) return;
  }
  const ProcessResources after;

  EXPECT_EQ(before.descriptors, after.descriptors);
  EXPECT_EQ(before.threads, after.threads);
  const auto usage = allDataUsage(log);
  ASSERT_EQ(static_cast<size_t>(objects), usage.size());
  for (const DataUsage& one : usage) {
    EXPECT_EQ(60, one.sent);
    EXPECT_EQ(100, one.received);
  }
  EXPECT_EQ(static_cast<size_t>(objects), log.count("receiveThread:leave ERROR=0"));
}

}  // namespace
}  // namespace test
}  // namespace quorin
