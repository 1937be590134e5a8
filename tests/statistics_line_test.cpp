// SPDX-License-Identifier: Apache-2.0
// The receive thread's statistics line: the send counters (successes,
// failures before and after set-up, bytes of successes), the receive counters
// (empty and oversize datagrams included) and its cadence of one line per two
// seconds of the wall clock. The one test that waits for that clock.
#include <SocketWrapper.h>

#include <android/log.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/patterned_buffer.h"
#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kStatisticsPrefix = "IMSSOCK DEBUG";

// When each of the first `count` statistics lines was captured, to within the
// polling step; fewer entries when they stopped coming before `limit`.
std::vector<steady_clock::time_point> statisticsLineArrivals(const LogCapture& log, size_t count,
                                                             milliseconds limit) {
  std::vector<steady_clock::time_point> arrivals;
  const auto deadline = steady_clock::now() + limit;
  while (arrivals.size() < count && steady_clock::now() < deadline) {
    const size_t seen = log.countPrefix(kStatisticsPrefix);
    while (arrivals.size() < seen && arrivals.size() < count)
      arrivals.push_back(steady_clock::now());
    std::this_thread::sleep_for(milliseconds(5));
  }
  return arrivals;
}

long long millisecondsBetween(steady_clock::time_point from, steady_clock::time_point to) {
  return std::chrono::duration_cast<milliseconds>(to - from).count();
}

TEST(StatisticsLineTest, ReportsEveryCounterOncePerTwoSeconds) {
  LogCapture log;
  UdpPeer peer(Family::kV4);
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  ASSERT_EQ(-EBADF, wrapper->writeSock(patternedBuffer(10)));
  wrapper->setParam(loopbackRecord(Family::kV4, peer.port()));
  const int fd = paramOf(*wrapper).sockfd;
  for (size_t length : {100u, 200u, 300u}) {
    ASSERT_EQ(static_cast<int>(length), wrapper->writeSock(patternedBuffer(length)));
  }
  ASSERT_EQ(-EMSGSIZE, wrapper->writeSock(patternedBuffer(65507 + 1)));

  RxInbox inbox;
  const auto started = steady_clock::now();
  wrapper->setRxCallBack(&inbox, RxInbox::callback);
  // An empty datagram counts with no bytes, one beyond 4096 bytes cut to 4096.
  const uint16_t port = localPortOf(fd);
  peer.sendTo(port, std::vector<uint8_t>());
  peer.sendTo(port, patternDatagram(5, 0));
  peer.sendTo(port, patternDatagram(5000, 0));
  ASSERT_TRUE(inbox.waitForCount(2));
  ASSERT_TRUE(log.waitForMessage("receiveThread:recevie empty buffer ret=0"));
  const auto arrivals = statisticsLineArrivals(log, 2, milliseconds(8000));
  wrapper->setRxCallBack(nullptr, nullptr);

  // The thread passes at least every 500 ms and logs at its first pass once
  // the wall clock's seconds have advanced by 2 since the last line (since
  // its first pass, for the first line): lines come 2 +- 0.5 s apart.
  ASSERT_EQ(2u, arrivals.size());
  EXPECT_GE(millisecondsBetween(started, arrivals[0]), 1000);
  EXPECT_LE(millisecondsBetween(started, arrivals[0]), 2700);
  EXPECT_GE(millisecondsBetween(arrivals[0], arrivals[1]), 1400);
  EXPECT_LE(millisecondsBetween(arrivals[0], arrivals[1]), 2700);
  const std::string expected = "IMSSOCK DEBUG fd(" + std::to_string(fd) +
                               ") writeCount(3) writeFail(2) writeSize(600) receiveCount(3) "
                               "receiveSize(4101)";
  for (const LogLine& line : log.lines()) {
    if (line.message.rfind(kStatisticsPrefix, 0) != 0) continue;
    EXPECT_EQ(expected, line.message);
    EXPECT_EQ(ANDROID_LOG_INFO, line.priority);
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
