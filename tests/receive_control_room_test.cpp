// SPDX-License-Identifier: Apache-2.0
// The room for control messages: an adopted socket may have options of its
// own on, each adding control messages beside the library's, which must
// still arrive; what no room holds is cut and counted.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/meta_inbox.h"
#include "support/socket_probe.h"
#include "support/stats_of.h"
#include "support/udp_peer.h"

#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <vector>

namespace quorin {
namespace test {
namespace {

constexpr uint32_t kTimeAndTos = RX_INFO_ARRIVAL_TIME | RX_INFO_TOS;

// Options a caller may have on its own socket before the object adopts it,
// each adding control messages of its own beside the library's.
struct CallerOption {
  int level;
  int name;
};

struct CallerOptions {
  const char* name;
  Family family;
  std::vector<CallerOption> options;
};

const CallerOption kTimestamping = {SOL_SOCKET, SO_TIMESTAMPING};

const CallerOptions kCallerOptions[] = {
    {"IPv4 packet information", Family::kV4, {{IPPROTO_IP, IP_PKTINFO}}},
    {"IPv4 TTL", Family::kV4, {{IPPROTO_IP, IP_RECVTTL}}},
    {"IPv4 original destination", Family::kV4, {{IPPROTO_IP, IP_RECVORIGDSTADDR}}},
    {"queue overflow count", Family::kV4, {{SOL_SOCKET, SO_RXQ_OVFL}}},
    {"microsecond timestamp", Family::kV4, {{SOL_SOCKET, SO_TIMESTAMP}}},
    {"IPv4, all of them",
     Family::kV4,
     {{IPPROTO_IP, IP_PKTINFO},
      {IPPROTO_IP, IP_RECVTTL},
      {IPPROTO_IP, IP_RECVORIGDSTADDR},
      {SOL_SOCKET, SO_RXQ_OVFL},
      kTimestamping}},
    {"IPv6 packet information", Family::kV6, {{IPPROTO_IPV6, IPV6_RECVPKTINFO}}},
    {"IPv6 hop limit", Family::kV6, {{IPPROTO_IPV6, IPV6_RECVHOPLIMIT}}},
    {"IPv6, all of them with the IPv4 ones for mapped peers",
     Family::kV6,
     {{IPPROTO_IPV6, IPV6_RECVPKTINFO},
      {IPPROTO_IPV6, IPV6_RECVHOPLIMIT},
      {IPPROTO_IPV6, IPV6_RECVORIGDSTADDR},
      {IPPROTO_IP, IP_PKTINFO},
      {IPPROTO_IP, IP_RECVTTL},
      {IPPROTO_IP, IP_RECVORIGDSTADDR},
      {SOL_SOCKET, SO_RXQ_OVFL},
      kTimestamping}},
};

void switchOn(int fd, const CallerOption& option) {
  // Software receive timestamps, reported: what a caller measuring arrival
  // in nanoseconds of its own asks for.
  const int value = option.name == SO_TIMESTAMPING && option.level == SOL_SOCKET
                        ? SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE
                        : 1;
  ASSERT_EQ(0, setsockopt(fd, option.level, option.name, &value, sizeof(value)))
      << option.level << "/" << option.name;
}

// A socket of the caller's own, with its options on, adopted by a wrapper
// that asks for arrival time and TOS.
class AdoptedWithOptions {
 public:
  explicit AdoptedWithOptions(Family family) : owned(family), peer(family) {}

  void adopt(uint32_t mask) {
    Sock_param param = loopbackRecord(owned.family(), peer.port());
    param.sockfd = owned.fd();
    wrapper = new SocketWrapper();
    wrapper->setParam(param);
    ASSERT_EQ(0, wrapper->setRxInfo(mask));
    wrapper->setRxCallBack(&inbox, MetaInbox::callback);
  }
  void sendMarked(int trafficClass, size_t count) {
    const bool v4 = peer.family() == Family::kV4;
    ASSERT_EQ(0, setsockopt(peer.fd(), v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_TOS : IPV6_TCLASS,
                            &trafficClass, sizeof(int)));
    const std::vector<uint8_t> bytes(120, 0x80);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(120, peer.sendTo(owned.port(), bytes));
  }
  ~AdoptedWithOptions() {
    if (wrapper != nullptr) wrapper->setRxCallBack(nullptr, nullptr);
  }

  LogCapture log;
  UdpPeer owned;  // outlives the wrapper
  UdpPeer peer;
  MetaInbox inbox;
  android::sp<SocketWrapper> wrapper;
};

TEST(ReceiveControlRoomTest, ACallersOwnOptionsLeaveRoomForTheLibrarysInformation) {
  constexpr size_t kDatagrams = 5;
  for (const CallerOptions& row : kCallerOptions) {
    SCOPED_TRACE(row.name);
    AdoptedWithOptions scene(row.family);
    for (const CallerOption& option : row.options) switchOn(scene.owned.fd(), option);
    scene.adopt(kTimeAndTos);
    scene.sendMarked(0xB8, kDatagrams);
    ASSERT_TRUE(scene.inbox.waitForCount(kDatagrams));
    const std::vector<Seen> seen = scene.inbox.seen();
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::optional<int32_t>(0xB8), seen[i].tos);
      EXPECT_TRUE(seen[i].timeNs.has_value());
    }
    EXPECT_EQ(0u, statsOf(*scene.wrapper).control_truncated);
  }
}

// An IPv6 destination options header of 1024 bytes, made of options that a
// receiver skips when it does not know them.
std::vector<uint8_t> largeDestinationOptions() {
  std::vector<uint8_t> header(1024, 0);
  header[1] = static_cast<uint8_t>(header.size() / 8 - 1);
  size_t at = 2;
  for (int option = 0; option < 4; ++option) {
    header[at] = 0x1E;  // experimental, skipped when unknown
    header[at + 1] = 253;
    at += 255;
  }
  header[at] = 1;  // PadN of no bytes: the header ends on its 8-byte boundary
  return header;
}

// Control messages that no room can be made for (an extension header's
// copy) are cut and counted; the library's own come before them and stay.
TEST(ReceiveControlRoomTest, ControlDataCutForWantOfRoomIsCounted) {
  if (!isRoot()) GTEST_SKIP() << "sending IPv6 destination options needs CAP_NET_RAW (root)";
  AdoptedWithOptions scene(Family::kV6);
  switchOn(scene.owned.fd(), {IPPROTO_IPV6, IPV6_RECVDSTOPTS});
  const std::vector<uint8_t> options = largeDestinationOptions();
  ASSERT_EQ(0, setsockopt(scene.peer.fd(), IPPROTO_IPV6, IPV6_DSTOPTS, options.data(),
                          static_cast<socklen_t>(options.size())));
  scene.adopt(kTimeAndTos);
  scene.sendMarked(0x2E, 3);
  ASSERT_TRUE(scene.inbox.waitForCount(3));
  for (const Seen& seen : scene.inbox.seen()) {
    EXPECT_EQ(std::optional<int32_t>(0x2E), seen.tos);
    EXPECT_TRUE(seen.timeNs.has_value());
  }
  EXPECT_EQ(3u, statsOf(*scene.wrapper).control_truncated);
}

}  // namespace
}  // namespace test
}  // namespace quorin
