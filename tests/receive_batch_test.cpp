// SPDX-License-Identifier: Apache-2.0
// Datagrams already queued are read in few system calls, up to twelve at a
// time, and every promise of a single read holds for each of them: a buffer
// of its own that nobody else holds, its sequence number, its own receive
// information, arrival order; and what a read took is delivered, stop or not.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/gate.h"
#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"
#include "support/stats_of.h"
#include "support/udp_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;

constexpr size_t kCapacity = 4096;

// Sizes at the edges among ordinary ones: an empty datagram (counted, never
// delivered), ones too short for a sequence number, one cut to the buffer.
const size_t kQueuedSizes[] = {1200, 1,   0,    3,   4,    5000, 4096, 64,  1200, 700,
                               2,    9,   1500, 80,  4095, 1200, 40,   33,  1000, 512,
                               300,  301, 302,  303, 304,  305,  306,  307, 308,  309};

void markNext(UdpPeer& peer, int trafficClass) {
  ASSERT_EQ(0, setsockopt(peer.fd(), IPPROTO_IP, IP_TOS, &trafficClass, sizeof(trafficClass)));
}

int trafficClassOf(size_t index) { return index % 2 == 0 ? 0xB8 : 0x01; }

// Thirty datagrams wait when reception starts: read 12, 12 and 6 at a time,
// and no read more.
TEST(ReceiveBatchTest, AQueueIsReadInFewCallsAndEachDatagramStaysItsOwn) {
  ReceivingWrapper rx;
  ASSERT_EQ(0, rx.wrapper()->setRxInfo(RX_INFO_ARRIVAL_TIME | RX_INFO_TOS));
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0; i < std::size(kQueuedSizes); ++i) {
    markNext(rx.peer(), trafficClassOf(i));
    sent.push_back(patternDatagram(kQueuedSizes[i], static_cast<uint16_t>(0xFF00 + i)));
    ASSERT_EQ(static_cast<long>(kQueuedSizes[i]), rx.send(sent.back()));
  }
  EXPECT_EQ(0, statsOf(*rx.wrapper()).receive_batch) << "not receiving yet";
  RxInbox inbox(RxInbox::Keep::kBuffers);
  rx.wrapper()->setRxCallBack(&inbox, RxInbox::callback);
  ASSERT_TRUE(inbox.waitForCount(std::size(kQueuedSizes) - 1));
  const Sock_stats receiving = statsOf(*rx.wrapper());
  rx.stop();

  EXPECT_EQ(3u, receiving.receive_calls);
  EXPECT_EQ(12, receiving.receive_batch);
  EXPECT_EQ(std::size(kQueuedSizes), receiving.received_datagrams) << "the empty one counts";
  EXPECT_EQ(1u, receiving.truncated_datagrams);
  EXPECT_EQ(0, statsOf(*rx.wrapper()).receive_batch) << "stopped";

  const std::vector<Delivery> got = inbox.deliveries();
  ASSERT_EQ(std::size(kQueuedSizes) - 1, got.size());
  std::set<const android::ABuffer*> distinct;
  int64_t previousArrival = 0;
  size_t next = 0;
  for (const Delivery& delivery : got) {
    if (kQueuedSizes[next] == 0) ++next;
    SCOPED_TRACE("datagram " + std::to_string(next));
    const std::vector<uint8_t>& expected = sent[next];
    const size_t kept = std::min(expected.size(), kCapacity);
    distinct.insert(delivery.identity);
    EXPECT_EQ(1, delivery.strongCount) << "nobody else held it during the callback";
    EXPECT_EQ(kCapacity, delivery.capacity);
    EXPECT_EQ(0u, delivery.offset);
    ASSERT_EQ(kept, delivery.size);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + kept, delivery.bytes.begin()));
    const int32_t high = kept > 2 ? expected[2] : 0;
    const int32_t low = kept > 3 ? expected[3] : 0;
    EXPECT_EQ((high << 8) | low, delivery.slot);
    // Kept by the inbox: intact after every later datagram of its read.
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + kept, delivery.kept->data()));
    const android::sp<android::AMessage> meta = delivery.kept->meta();
    int32_t tos = -1;
    int64_t arrival = 0;
    EXPECT_TRUE(meta->findInt32("rx-tos", &tos));
    EXPECT_EQ(trafficClassOf(next), tos);
    EXPECT_TRUE(meta->findInt64("rx-time-ns", &arrival));
    EXPECT_LE(previousArrival, arrival);
    previousArrival = arrival;
    int32_t original = 0;
    EXPECT_EQ(expected.size() > kCapacity, meta->findInt32("rx-original-size", &original));
    ++next;
  }
  EXPECT_EQ(got.size(), distinct.size());
}

// The stop comes while the first datagram of a full read is in the callback:
// the eleven after it are delivered before the thread ends.
TEST(ReceiveBatchTest, DatagramsAlreadyReadWhenAStopComesAreDelivered) {
  Gate gate;
  RxInbox inbox;
  ReceivingWrapper rx;
  std::future<void> stopped;
  const Gate::OpenAtExit release(gate);
  constexpr size_t kFullRead = 12;
  for (uint16_t i = 0; i < kFullRead; ++i) ASSERT_EQ(100, rx.send(patternDatagram(100, i)));
  bool held = false;
  inbox.setHook([&] {
    if (held) return;
    held = true;
    gate.wait();
  });
  rx.wrapper()->setRxCallBack(&inbox, RxInbox::callback);
  ASSERT_TRUE(inbox.waitForCount(1));
  stopped = std::async(std::launch::async, [&] { rx.stop(); });
  ASSERT_TRUE(rx.log().waitForMessage("setRxCallBack:wakeup success, ret=1"));
  gate.open();
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(milliseconds(5000)));
  const std::vector<Delivery> got = inbox.deliveries();
  ASSERT_EQ(kFullRead, got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(static_cast<int32_t>(i), got[i].slot);
  EXPECT_EQ(kFullRead, statsOf(*rx.wrapper()).received_datagrams);
  EXPECT_TRUE(rx.log().contains("receiveThread:leave ERROR=0"));
}

}  // namespace
}  // namespace test
}  // namespace quorin
