// SPDX-License-Identifier: Apache-2.0
// Coalesced receive (setRxGro): a frame its sender segmented (UDP GSO)
// arrives as one packet, which the library cuts back into its datagrams,
// each in a buffer of its own with its own sequence number and the packet's
// receive information, each counted. No datagram of a packet is lost, also
// not when a caller left UDP_GRO on without asking the library.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"
#include "support/socket_probe.h"
#include "support/stats_of.h"
#include "support/udp_peer.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

constexpr size_t kCapacity = 4096;

// A frame of `count` datagrams of `size` bytes, the last `lastSize`, each
// patterned and numbered from `firstSequence`; and the bytes of all of them.
struct Frame {
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<uint8_t> bytes;
};

Frame frameOf(size_t count, size_t size, size_t lastSize, uint16_t firstSequence) {
  Frame frame;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = i + 1 == count ? lastSize : size;
    frame.datagrams.push_back(patternDatagram(length, static_cast<uint16_t>(firstSequence + i)));
    // Bytes of their own beyond the header, so that a datagram cut from the
    // wrong place shows.
    for (size_t at = 4; at < length; ++at) {
      frame.datagrams.back()[at] = static_cast<uint8_t>(at * 7 + i * 13);
    }
    frame.bytes.insert(frame.bytes.end(), frame.datagrams.back().begin(),
                       frame.datagrams.back().end());
  }
  return frame;
}

// One send that the kernel cuts into datagrams of `segment` bytes.
void sendSegmented(UdpPeer& from, uint16_t toPort, size_t segment, const Frame& frame) {
  const int size = static_cast<int>(segment);
  ASSERT_EQ(0, setsockopt(from.fd(), SOL_UDP, UDP_SEGMENT, &size, sizeof(size)));
  ASSERT_EQ(static_cast<long>(frame.bytes.size()), from.sendTo(toPort, frame.bytes));
  const int off = 0;
  ASSERT_EQ(0, setsockopt(from.fd(), SOL_UDP, UDP_SEGMENT, &off, sizeof(off)));
}

int groOf(int fd) { return intOption(fd, SOL_UDP, UDP_GRO); }

// What each delivery must be: the frames' datagrams in order.
void expectDelivered(const std::vector<Delivery>& got, const std::vector<const Frame*>& frames) {
  size_t index = 0;
  for (const Frame* frame : frames) {
    for (const std::vector<uint8_t>& datagram : frame->datagrams) {
      SCOPED_TRACE("datagram " + std::to_string(index));
      ASSERT_LT(index, got.size());
      const Delivery& delivery = got[index++];
      const size_t kept = std::min(datagram.size(), kCapacity);
      EXPECT_EQ(kCapacity, delivery.capacity);
      EXPECT_EQ(1, delivery.strongCount);
      ASSERT_EQ(kept, delivery.size);
      EXPECT_TRUE(std::equal(datagram.begin(), datagram.begin() + kept, delivery.bytes.begin()));
      EXPECT_EQ((datagram[2] << 8) | datagram[3], delivery.slot);
    }
  }
  EXPECT_EQ(index, got.size());
}

class ReceiveCoalescedTest : public ::testing::TestWithParam<Family> {};

// A frame of 30 (the last one shorter), one of datagrams longer than the
// buffer, and a datagram sent on its own.
TEST_P(ReceiveCoalescedTest, SegmentedFramesArriveAsTheirDatagramsWithThePacketsInformation) {
  ReceivingWrapper rx(GetParam());
  ASSERT_EQ(0, rx.wrapper()->setRxGro(true));
  ASSERT_EQ(0, rx.wrapper()->setRxInfo(RX_INFO_ARRIVAL_TIME | RX_INFO_TOS | RX_INFO_SOURCE));
  RxInbox inbox(RxInbox::Keep::kBuffers);
  ASSERT_NE(0, rx.startAndWaitUntilWaiting(inbox));
  EXPECT_EQ(1, groOf(rx.sockfd()));
  const Frame video = frameOf(30, 1200, 1000, 100);
  const Frame large = frameOf(5, 5000, 5000, 200);
  const Frame single = frameOf(1, 500, 500, 300);
  sendSegmented(rx.peer(), localPortOf(rx.sockfd()), 1200, video);
  sendSegmented(rx.peer(), localPortOf(rx.sockfd()), 5000, large);
  ASSERT_EQ(500, rx.send(single.bytes));
  ASSERT_TRUE(inbox.waitForCount(36));
  const Sock_stats stats = statsOf(*rx.wrapper());
  rx.stop();

  const std::vector<Delivery> got = inbox.deliveries();
  expectDelivered(got, {&video, &large, &single});
  EXPECT_EQ(36u, stats.received_datagrams);
  EXPECT_EQ(30u * 1200 - 200 + 5 * kCapacity + 500, stats.received_bytes);
  EXPECT_EQ(5u, stats.truncated_datagrams) << "each long one on its own";
  EXPECT_EQ(2u, stats.coalesced_reads);
  EXPECT_EQ(3u, stats.receive_calls);
  EXPECT_EQ(1, stats.receive_batch);

  const std::string source =
      (GetParam() == Family::kV4 ? "127.0.0.1:" : "[::1]:") + std::to_string(rx.peer().port());
  int64_t frameArrival = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const android::sp<android::AMessage> meta = got[i].kept->meta();
    int64_t arrival = 0;
    int32_t tos = -1;
    int32_t original = 0;
    std::string from;
    ASSERT_TRUE(meta->findInt64("rx-time-ns", &arrival));
    EXPECT_TRUE(meta->findInt32("rx-tos", &tos));
    EXPECT_TRUE(meta->findString("rx-source", &from));
    EXPECT_EQ(source, from);
    if (i == 0 || i == 30) frameArrival = arrival;
    const bool ofLargeFrame = i >= 30 && i < 35;
    if (i < 35) {
      EXPECT_EQ(frameArrival, arrival) << "the packet's arrival time";
    }
    EXPECT_EQ(ofLargeFrame, meta->findInt32("rx-original-size", &original));
    EXPECT_EQ(ofLargeFrame ? 5000 : 0, original);
  }
}

// The option goes on at the start that asks for it: a frame queued before
// then was cut by the kernel on arrival. A start that does not ask switches
// it off again.
TEST_P(ReceiveCoalescedTest, TheOptionFollowsEachStart) {
  ReceivingWrapper rx(GetParam());
  ASSERT_EQ(0, rx.wrapper()->setRxGro(true));
  const Frame early = frameOf(10, 1200, 1200, 0);
  sendSegmented(rx.peer(), localPortOf(rx.sockfd()), 1200, early);
  EXPECT_EQ(0, groOf(rx.sockfd()));
  RxInbox first;
  rx.wrapper()->setRxCallBack(&first, RxInbox::callback);
  ASSERT_TRUE(first.waitForCount(10));
  EXPECT_EQ(-EBUSY, rx.wrapper()->setRxGro(false));
  rx.stop();
  expectDelivered(first.deliveries(), {&early});
  EXPECT_EQ(0u, statsOf(*rx.wrapper()).coalesced_reads);
  EXPECT_EQ(1, groOf(rx.sockfd()));

  ASSERT_EQ(0, rx.wrapper()->setRxGro(false));
  RxInbox second;
  ASSERT_NE(0, rx.startAndWaitUntilWaiting(second));
  EXPECT_EQ(0, groOf(rx.sockfd()));
  EXPECT_EQ(12, statsOf(*rx.wrapper()).receive_batch);
  const Frame late = frameOf(12, 1000, 900, 50);
  sendSegmented(rx.peer(), localPortOf(rx.sockfd()), 1000, late);
  ASSERT_TRUE(second.waitForCount(12));
  rx.stop();
  expectDelivered(second.deliveries(), {&late});
  EXPECT_EQ(0u, statsOf(*rx.wrapper()).coalesced_reads);
}

INSTANTIATE_TEST_SUITE_P(Families, ReceiveCoalescedTest, ::testing::ValuesIn(kBothFamilies),
                         FamilyParamName());

// A caller's own UDP_GRO on an adopted socket coalesces frames all the
// same: read into one 4096-byte buffer, all but the first datagram would be
// lost.
TEST(ReceiveCoalescedAdoptedTest, ACallersOwnOptionIsReadTheSameWay) {
  LogCapture log;
  UdpPeer owned(Family::kV4);
  UdpPeer sender(Family::kV4);
  const int on = 1;
  ASSERT_EQ(0, setsockopt(owned.fd(), SOL_UDP, UDP_GRO, &on, sizeof(on)));
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  Sock_param param = loopbackRecord(Family::kV4, sender.port());
  param.sockfd = owned.fd();
  wrapper->setParam(param);
  RxInbox inbox;
  wrapper->setRxCallBack(&inbox, RxInbox::callback);
  const Frame frame = frameOf(20, 1100, 700, 7);
  sendSegmented(sender, owned.port(), 1100, frame);
  ASSERT_TRUE(inbox.waitForCount(20));
  wrapper->setRxCallBack(nullptr, nullptr);
  expectDelivered(inbox.deliveries(), {&frame});
  const Sock_stats stats = statsOf(*wrapper);
  EXPECT_EQ(1u, stats.coalesced_reads);
  EXPECT_EQ(0u, stats.truncated_datagrams);
  EXPECT_EQ(1, groOf(owned.fd())) << "the caller's option stays";
}

// A socket without UDP_GRO (here one that is not UDP at all) refuses it.
TEST(ReceiveCoalescedAdoptedTest, ASocketWithoutTheOptionRefusesIt) {
  LogCapture log;
  const int stream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stream, 0);
  {
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    Sock_param param = loopbackRecord(Family::kV4, 5004);
    param.sockfd = stream;
    wrapper->setParam(param);
    EXPECT_EQ(-ENOPROTOOPT, wrapper->setRxGro(true));
    EXPECT_EQ(0, wrapper->setRxGro(false));
  }
  close(stream);
  android::sp<SocketWrapper> unset = new SocketWrapper();
  EXPECT_EQ(0, unset->setRxGro(true)) << "this kernel has it";
}

}  // namespace
}  // namespace test
}  // namespace quorin
