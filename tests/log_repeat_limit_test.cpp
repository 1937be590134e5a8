// SPDX-License-Identifier: Apache-2.0
// What a stranger makes the library log: port-unreachable reports forged at a
// socket with IP_RECVERR, empty datagrams. Each line that repeats within a
// second is left out, the next one written says how many were, and the
// figures of getStats still count every one.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/forged_icmp.h"
#include "support/log_capture.h"
#include "support/rx_inbox.h"
#include "support/socket_probe.h"
#include "support/stats_of.h"
#include "support/udp_peer.h"
#include "support/wait_until.h"

#include <android/log.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

size_t errorLines(const LogCapture& log) {
  size_t count = 0;
  for (const LogLine& line : log.lines()) count += line.priority == ANDROID_LOG_ERROR ? 1 : 0;
  return count;
}

class LogRepeatLimitTest : public ::testing::TestWithParam<Family> {};

// Before: 684,718 error lines in 4 s, two for each failed read.
TEST_P(LogRepeatLimitTest, ForgedPortUnreachablesGiveAFewLinesASecondAndAreAllCounted) {
  const Family family = GetParam();
  UdpPeer owned(family);
  const int on = 1;
  ASSERT_EQ(0, family == Family::kV6
                   ? setsockopt(owned.fd(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on))
                   : setsockopt(owned.fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on)));
  const uint16_t peerPort = recentlyFreePort(family);
  const ForgedPortUnreachable forged(family, owned.port(), peerPort);
  if (!forged.skipReason().empty()) GTEST_SKIP() << forged.skipReason();

  LogCapture log;
  Sock_param param = loopbackRecord(family, peerPort);
  param.sockfd = owned.fd();
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  ASSERT_EQ(0, wrapper->setParam(param));
  RxInbox inbox;
  ASSERT_EQ(0, wrapper->setRxCallBack(&inbox, RxInbox::callback));

  // Bursts as fast as the receive thread takes them, so that the error queue
  // never overflows and every report reaches the thread.
  constexpr auto kFlood = milliseconds(2000);
  constexpr uint64_t kBurst = 8;
  uint64_t sent = 0;
  const auto start = steady_clock::now();
  while (steady_clock::now() - start < kFlood) {
    for (uint64_t i = 0; i < kBurst; ++i) ASSERT_TRUE(forged.send()) << "after " << sent;
    sent += kBurst;
    ASSERT_TRUE(
        waitUntil(milliseconds(2000), [&] { return statsOf(*wrapper).receive_failures >= sent; }))
        << "the thread took " << statsOf(*wrapper).receive_failures << " of " << sent;
  }
  const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  const Sock_stats stats = statsOf(*wrapper);
  const size_t lines = errorLines(log);
  printf("%llu forged reports in %.2f s: %llu counted, %zu error lines\n",
         static_cast<unsigned long long>(sent), seconds,
         static_cast<unsigned long long>(stats.receive_failures), lines);
  EXPECT_EQ(sent, stats.receive_failures) << "every report counted, once";
  EXPECT_EQ(ECONNREFUSED, stats.last_receive_error);
  EXPECT_GT(sent, 1000u) << "a flood, against which the lines are few";
  // A report's line and a failed read's two, each at most once a second.
  EXPECT_GE(lines, 1u);
  EXPECT_LE(static_cast<double>(lines), 3 * (seconds + 1)) << "in " << seconds << " s";
  EXPECT_EQ(0u, inbox.count());

  const auto stopStart = steady_clock::now();
  EXPECT_EQ(0, wrapper->setRxCallBack(nullptr, nullptr));
  EXPECT_LT(steady_clock::now() - stopStart, milliseconds(250));
}

INSTANTIATE_TEST_SUITE_P(Families, LogRepeatLimitTest, ::testing::ValuesIn(kBothFamilies),
                         [](const ::testing::TestParamInfo<Family>& row) {
                           return familyName(row.param);
                         });

// The line after the left-out ones tells exactly how many they were; another
// object's lines are its own.
TEST(LogRepeatLimitEmptyTest, TheNextLineSaysHowManyWereLeftOutAndObjectsLimitApart) {
  LogCapture log;
  UdpPeer stranger(Family::kV4);
  android::sp<SocketWrapper> flooded = new SocketWrapper();
  android::sp<SocketWrapper> other = new SocketWrapper();
  ASSERT_EQ(0, flooded->setParam(loopbackRecord(Family::kV4, stranger.port())));
  ASSERT_EQ(0, other->setParam(loopbackRecord(Family::kV4, stranger.port())));
  RxInbox inbox;
  ASSERT_EQ(0, flooded->setRxCallBack(&inbox, RxInbox::callback));
  ASSERT_EQ(0, other->setRxCallBack(&inbox, RxInbox::callback));
  const uint16_t floodedPort = localPortOf(paramOf(*flooded).sockfd);
  const std::string line = "receiveThread:recevie empty buffer ret=0";

  constexpr uint64_t kEmpty = 200;
  const auto start = steady_clock::now();
  for (uint64_t i = 0; i < kEmpty; ++i) ASSERT_EQ(0, stranger.sendTo(floodedPort, nullptr, 0));
  ASSERT_TRUE(waitUntil(milliseconds(2000),
                        [&] { return statsOf(*flooded).received_datagrams == kEmpty; }));
  ASSERT_LT(steady_clock::now() - start, milliseconds(900)) << "the machine is too slow here";
  EXPECT_EQ(1u, log.countPrefix(line)) << "the first alone, within the second";
  ASSERT_EQ(0, stranger.sendTo(localPortOf(paramOf(*other).sockfd), nullptr, 0));
  EXPECT_TRUE(waitUntil(milliseconds(2000), [&] { return log.count(line) == 2; }))
      << "the other object's first line";

  std::this_thread::sleep_until(start + milliseconds(1100));
  ASSERT_EQ(0, stranger.sendTo(floodedPort, nullptr, 0));
  const std::string told = line + " [" + std::to_string(kEmpty - 1) + " repeats left out]";
  EXPECT_TRUE(log.waitForMessage(told, milliseconds(2000)));
  EXPECT_EQ(kEmpty + 1, statsOf(*flooded).received_datagrams);
  EXPECT_EQ(0u, inbox.count());
  EXPECT_EQ(0, flooded->setRxCallBack(nullptr, nullptr));
  EXPECT_EQ(0, other->setRxCallBack(nullptr, nullptr));
}

}  // namespace
}  // namespace test
}  // namespace quorin
