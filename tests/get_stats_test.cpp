// SPDX-License-Identifier: Apache-2.0
// getStats: the record's size contract, the figures against the counters and
// against getsockopt, kernel drops, and reads while sends and reception run.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/answering_cpu.h"
#include "support/batch_frame.h"
#include "support/delivery_counter.h"
#include "support/log_capture.h"
#include "support/patterned_buffer.h"
#include "support/socket_probe.h"
#include "support/stats_of.h"
#include "support/udp_peer.h"
#include "support/wait_until.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;

int sockfdOf(SocketWrapper& wrapper) {
  Sock_param param;
  wrapper.getParam(&param);
  return param.sockfd;
}

class GetStatsTest : public ::testing::Test {
 protected:
  // A wrapper on loopback towards `peer`, its socket buffers as asked for.
  void setUp(int sendBufferSize = 0, int recvBufferSize = 0) {
    Sock_param param = loopbackRecord(Family::kV4, peer.port());
    param.sendBufferSize = sendBufferSize;
    param.recvBufferSize = recvBufferSize;
    wrapper->setParam(param);
    sockfd = sockfdOf(*wrapper);
  }
  void sendToWrapper(size_t count, size_t size) {
    const std::vector<uint8_t> bytes(size, 0x5A);
    for (size_t i = 0; i < count; ++i)
      ASSERT_EQ(static_cast<long>(size), peer.sendTo(localPortOf(sockfd), bytes));
  }

  LogCapture log;
  UdpPeer peer{Family::kV4};
  DeliveryCounter counter;  // outlives the wrapper's receive thread
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  int sockfd = -1;
};

TEST_F(GetStatsTest, RefusesANullPointerAndRecordsBelowTheFirstVersion) {
  EXPECT_EQ(-EINVAL, wrapper->getStats(nullptr));
  // The first version's record held 72 bytes.
  for (uint32_t size : {0u, 4u, 71u}) {
    Sock_stats stats;
    memset(&stats, 0xAB, sizeof(stats));
    stats.size = size;
    Sock_stats before = stats;
    EXPECT_EQ(-EINVAL, wrapper->getStats(&stats)) << size;
    EXPECT_EQ(0, memcmp(&before, &stats, sizeof(stats))) << "left as it was";
  }
}

TEST_F(GetStatsTest, WithoutASocketOnlyFailedSendsCountAndTheGaugesAreUnknown) {
  Sock_stats stats = statsOf(*wrapper);
  EXPECT_EQ(sizeof(Sock_stats), stats.size);
  EXPECT_EQ(0, stats.last_send_error);
  EXPECT_EQ(0u, stats.sent_datagrams + stats.send_failures + stats.sent_bytes);
  EXPECT_EQ(0u, stats.received_datagrams + stats.received_bytes + stats.truncated_datagrams);
  EXPECT_EQ(-1, stats.kernel_drops);
  EXPECT_EQ(-1, stats.receive_buffer_bytes);
  EXPECT_EQ(-1, stats.send_buffer_bytes);

  ASSERT_EQ(-EBADF, wrapper->writeSock(patternedBuffer(10)));
  stats = statsOf(*wrapper);
  EXPECT_EQ(1u, stats.send_failures);
  EXPECT_EQ(EBADF, stats.last_send_error);
  EXPECT_EQ(0u, stats.sent_datagrams);
}

// A caller built against 3.0 knows the first 72 bytes and nothing after them.
TEST_F(GetStatsTest, ARecordOfTheFirstVersionGetsItsOwnFieldsAlone) {
  setUp();
  Sock_stats stats;
  memset(&stats, 0xAB, sizeof(stats));
  stats.size = 72;
  ASSERT_EQ(0, wrapper->getStats(&stats));
  EXPECT_EQ(72u, stats.size);
  EXPECT_GT(stats.receive_buffer_bytes, 0);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&stats);
  for (size_t i = 72; i < sizeof(stats); ++i) EXPECT_EQ(0xAB, bytes[i]) << i;
}

TEST_F(GetStatsTest, ARecordOfALaterVersionKeepsTheFieldsThisOneDoesNotKnow) {
  struct Later {
    Sock_stats known;
    uint64_t appended;
  } later;
  memset(&later, 0, sizeof(later));
  later.known.size = sizeof(later);
  later.appended = 0x1122334455667788u;
  setUp();
  ASSERT_EQ(0, wrapper->getStats(&later.known));
  EXPECT_EQ(sizeof(Sock_stats), later.known.size) << "tells the caller how much was filled";
  EXPECT_EQ(0x1122334455667788u, later.appended);
  EXPECT_GT(later.known.receive_buffer_bytes, 0);
}

TEST_F(GetStatsTest, FiguresAgreeWithTheCountersAndWithGetsockopt) {
  setUp(/*sendBufferSize=*/65536, /*recvBufferSize=*/32768);
  for (size_t length : {100u, 200u, 300u})
    ASSERT_EQ(static_cast<int>(length), wrapper->writeSock(patternedBuffer(length)));
  ASSERT_EQ(-EMSGSIZE, wrapper->writeSock(patternedBuffer(65508)));
  ASSERT_EQ(40, wrapper->writeSock(patternedBuffer(40)));
  sendToWrapper(5, 120);
  wrapper->setRxCallBack(&counter, DeliveryCounter::callback);
  ASSERT_TRUE(counter.waitForCount(5));

  const Sock_stats stats = statsOf(*wrapper);
  EXPECT_EQ(4u, stats.sent_datagrams);
  EXPECT_EQ(640u, stats.sent_bytes);
  EXPECT_EQ(1u, stats.send_failures);
  EXPECT_EQ(EMSGSIZE, stats.last_send_error) << "the latest failure, not cleared by a success";
  EXPECT_EQ(5u, stats.received_datagrams);
  EXPECT_EQ(600u, stats.received_bytes);
  EXPECT_EQ(0u, stats.truncated_datagrams);
  EXPECT_EQ(0, stats.kernel_drops);
  EXPECT_EQ(intOption(sockfd, SOL_SOCKET, SO_RCVBUF), stats.receive_buffer_bytes);
  EXPECT_EQ(intOption(sockfd, SOL_SOCKET, SO_SNDBUF), stats.send_buffer_bytes);
  EXPECT_EQ(2 * 32768, stats.receive_buffer_bytes) << "as granted: the system doubles the request";

  // A new thread starts its statistics line's count again; getStats does not.
  wrapper->setRxCallBack(nullptr, nullptr);
  sendToWrapper(2, 10);
  wrapper->setRxCallBack(&counter, DeliveryCounter::callback);
  ASSERT_TRUE(counter.waitForCount(7));
  EXPECT_EQ(7u, statsOf(*wrapper).received_datagrams);
  EXPECT_EQ(620u, statsOf(*wrapper).received_bytes);
}

TEST_F(GetStatsTest, KernelDropsAndReceivedDatagramsAddUpToWhatWasSent) {
  setUp(0, /*recvBufferSize=*/1);  // the system's smallest receive buffer
  constexpr size_t kSent = 1000;
  sendToWrapper(kSent, 64);
  const int64_t drops = statsOf(*wrapper).kernel_drops;
  ASSERT_GT(drops, 0);
  ASSERT_LT(drops, static_cast<int64_t>(kSent));

  wrapper->setRxCallBack(&counter, DeliveryCounter::callback);
  ASSERT_TRUE(counter.waitForCount(kSent - static_cast<size_t>(drops)));
  std::this_thread::sleep_for(milliseconds(50));  // anything beyond would show now
  const Sock_stats stats = statsOf(*wrapper);
  EXPECT_EQ(drops, stats.kernel_drops);
  EXPECT_EQ(kSent, stats.received_datagrams + static_cast<uint64_t>(stats.kernel_drops));
  EXPECT_EQ(stats.received_datagrams, counter.count());
}

// A record with peer port 0 leaves the object unset, so that the next set is
// again a first set and may bring another socket: the drops the earlier one
// counted stay the object's, once, also when the same socket comes back.
TEST(GetStatsDropsTest, KernelDropsStayTheObjectsWhenAFirstSetReplacesItsSocket) {
  LogCapture log;
  UdpPeer adopted(Family::kV4);
  const int smallest = 1;  // the system's smallest receive buffer
  ASSERT_EQ(0, setsockopt(adopted.fd(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof(smallest)));
  UdpPeer sender(Family::kV4);
  const std::vector<uint8_t> bytes(64, 0x5A);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(64, sender.sendTo(adopted.port(), bytes));
  const long earlierDrops = adopted.drops();
  ASSERT_GT(earlierDrops, 0);

  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  Sock_param unset = loopbackRecord(Family::kV4, 0);
  unset.sockfd = adopted.fd();
  wrapper->setParam(unset);
  EXPECT_EQ(earlierDrops, statsOf(*wrapper).kernel_drops);
  wrapper->setParam(unset);  // the same socket once more
  EXPECT_EQ(earlierDrops, statsOf(*wrapper).kernel_drops) << "counted once";

  wrapper->setParam(loopbackRecord(Family::kV4, sender.port()));
  ASSERT_NE(adopted.fd(), sockfdOf(*wrapper));
  EXPECT_EQ(earlierDrops, statsOf(*wrapper).kernel_drops) << "the new socket has dropped none";
}

// Asynchronous ICMP errors reach whichever call meets them first. A batch
// to a closed port hides its own (sendmmsg meets it inside the call and
// returns a short count); the reads that meet one say the peer is gone.
TEST(GetStatsPeerGoneTest, ReadsThatMeetThePortUnreachableCountAsReceiveFailures) {
  const AnsweringCpuPin answering(Family::kV4);
  if (!answering.skipReason().empty()) GTEST_SKIP() << answering.skipReason();
  LogCapture log;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(loopbackRecord(Family::kV4, recentlyFreePort(Family::kV4)));
  const int fd = sockfdOf(*wrapper);

  ASSERT_EQ(10, wrapper->writeSock(patternedBuffer(10)));
  pollfd pending{fd, 0, 0};
  ASSERT_EQ(1, poll(&pending, 1, 2000));
  EXPECT_EQ(-1, wrapper->readSock(fd, new android::ABuffer(100)));
  Sock_stats stats = statsOf(*wrapper);
  EXPECT_EQ(1u, stats.receive_failures);
  EXPECT_EQ(ECONNREFUSED, stats.last_receive_error);
  EXPECT_EQ(0u, stats.receive_calls);

  // Sent as a caller sends a frame: the rest again after a short count. A
  // short sendmmsg met the error inside the call, and the kernel dropped it;
  // the last datagram's error waits for whoever calls next, here the receive
  // thread.
  DeliveryCounter counter;
  wrapper->setRxCallBack(&counter, DeliveryCounter::callback);
  const Frame frame = patternedFrame({300, 200, 100, 50});  // sizes that go by sendmmsg
  size_t sent = 0;
  for (size_t call = 0; sent < frame.size() && call < 2 * frame.size(); ++call) {
    const int result = wrapper->writeSockBatch(frame.data() + sent, frame.size() - sent);
    if (result > 0) sent += static_cast<size_t>(result);
  }
  EXPECT_EQ(frame.size(), sent);
  const bool counted =
      waitUntil(milliseconds(5000), [&] { return statsOf(*wrapper).receive_failures >= 2; });
  wrapper->setRxCallBack(nullptr, nullptr);
  ASSERT_TRUE(counted);
  stats = statsOf(*wrapper);
  EXPECT_EQ(ECONNREFUSED, stats.last_receive_error);
  EXPECT_EQ(0u, counter.count());
  // Within a second the library logs the first read's failure alone.
  const size_t lines = log.countPrefix("readSock: socket read failed Connection refused(111)");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, stats.receive_failures);
}

// The counters only grow, read from a thread of their own while one thread
// sends and the receive thread receives.
TEST_F(GetStatsTest, ReadFromAnyThreadWhileSendsAndReceptionRun) {
  setUp(0, 1 << 20);
  wrapper->setRxCallBack(&counter, DeliveryCounter::callback);
  constexpr int kEach = 2000;
  std::atomic<bool> done{false};
  bool monotonic = true;
  std::thread reader([&] {
    Sock_stats last = statsOf(*wrapper);
    while (!done.load()) {
      const Sock_stats now = statsOf(*wrapper);
      monotonic = monotonic && now.sent_datagrams >= last.sent_datagrams &&
                  now.sent_bytes >= last.sent_bytes &&
                  now.received_datagrams >= last.received_datagrams &&
                  now.received_bytes >= last.received_bytes;
      last = now;
    }
  });
  std::thread sender([&] {
    for (int i = 0; i < kEach; ++i) wrapper->writeSock(patternedBuffer(32));
  });
  sendToWrapper(kEach, 32);
  sender.join();
  // A slow receive thread (sanitizers) may let the socket drop some.
  const bool accounted = waitUntil(milliseconds(5000), [&] {
    const Sock_stats stats = statsOf(*wrapper);
    return stats.received_datagrams + static_cast<uint64_t>(stats.kernel_drops) == kEach;
  });
  done.store(true);
  reader.join();
  ASSERT_TRUE(accounted);
  EXPECT_TRUE(monotonic);
  const Sock_stats stats = statsOf(*wrapper);
  EXPECT_EQ(static_cast<uint64_t>(kEach), stats.sent_datagrams);
  EXPECT_EQ(32u * kEach, stats.sent_bytes);
  EXPECT_EQ(32u * stats.received_datagrams, stats.received_bytes);
  EXPECT_EQ(stats.received_datagrams, counter.count());
}

}  // namespace
}  // namespace test
}  // namespace quorin
