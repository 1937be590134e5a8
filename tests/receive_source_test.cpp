// SPDX-License-Identifier: Apache-2.0
// The sender's address in each buffer's meta() ("rx-source"), which a caller
// of an unconnected socket needs to tell its senders apart and answer them.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/loopback_route.h"
#include "support/meta_inbox.h"
#include "support/netns.h"
#include "support/route_receiver.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

std::string loopbackSource(Family family, uint16_t port) {
  return (family == Family::kV4 ? "127.0.0.1:" : "[::1]:") + std::to_string(port);
}

// The peer of a mapped route sends from IPv4: shown as such.
TEST(ReceiveSourceTest, EachDatagramNamesItsSender) {
  for (const LoopbackRoute& route : kLoopbackRoutes) {
    SCOPED_TRACE(route.name);
    MetaInbox inbox;
    RouteReceiver fixture(route, RX_INFO_SOURCE);
    fixture.start(inbox);
    for (size_t size : {20u, 5000u, 1u}) fixture.send(size);
    ASSERT_TRUE(inbox.waitForCount(3));
    for (const Seen& seen : inbox.seen()) {
      EXPECT_EQ(loopbackSource(route.peerFamily, fixture.peer.port()), seen.source);
      EXPECT_FALSE(seen.tos.has_value()) << "only what the mask asks for";
      EXPECT_EQ(seen.originalSize.has_value() ? 2u : 1u, seen.entries);
    }
  }
}

// A dual-stack socket bound to "::" on an ephemeral port, for the caller to
// keep and the wrapper to adopt.
class DualStackSocket {
 public:
  DualStackSocket() : mFd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {
    const int off = 0;
    setsockopt(mFd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    if (bind(mFd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
      ADD_FAILURE() << "bind [::]:0: " << strerror(errno);
    }
  }
  ~DualStackSocket() { close(mFd); }
  DualStackSocket(const DualStackSocket&) = delete;
  DualStackSocket& operator=(const DualStackSocket&) = delete;

  int fd() const { return mFd; }
  uint16_t port() const { return localPortOf(mFd); }

 private:
  const int mFd;
};

// An unconnected socket hears whoever sends to it: each datagram names its
// own sender, however the senders take turns.
TEST(ReceiveSourceTest, SendersTakingTurnsOnAnUnconnectedSocketAreToldApart) {
  LogCapture log;
  DualStackSocket shared;
  ASSERT_NE(0, shared.port());
  UdpPeer first(Family::kV4);
  UdpPeer second(Family::kV6);
  UdpPeer third(Family::kV4);
  MetaInbox inbox;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  Sock_param param = loopbackRecord(Family::kV6, first.port());
  param.sockfd = shared.fd();
  wrapper->setParam(param);
  ASSERT_EQ(0, wrapper->setRxInfo(RX_INFO_SOURCE));
  wrapper->setRxCallBack(&inbox, MetaInbox::callback);
  const UdpPeer* const order[] = {&first, &second, &first, &third, &second, &second, &first};
  const std::vector<uint8_t> bytes(30, 0x80);
  for (const UdpPeer* sender : order) ASSERT_EQ(30, sender->sendTo(shared.port(), bytes));
  ASSERT_TRUE(inbox.waitForCount(std::size(order)));
  wrapper->setRxCallBack(nullptr, nullptr);
  const std::vector<Seen> seen = inbox.seen();
  ASSERT_EQ(std::size(order), seen.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(loopbackSource(order[i]->family(), order[i]->port()), seen[i].source);
  }
}

// A sender on a link-local address is named with the scope it arrived on,
// the receiving interface's index, without which it cannot be answered.
TEST(ReceiveSourceTest, ALinkLocalSenderCarriesItsScope) {
  if (!isRoot()) GTEST_SKIP() << "creating a network namespace and veth pair needs root";
  std::string error;
  const std::unique_ptr<ScopedNetns> netns = ScopedNetns::create("swllA", "swllB", &error);
  if (!netns) GTEST_SKIP() << "no network namespace for the test: " << error;
  ASSERT_TRUE(netns->addAddress("swllA", "fe80::a/64"));
  ASSERT_TRUE(netns->addAddress("swllB", "fe80::b/64"));
  int receiver = -1;
  int sender = -1;
  unsigned scope = 0;
  sockaddr_in6 to{};
  ASSERT_TRUE(netns->runInside([&] {
    const auto boundTo = [](const char* address, const char* device) {
      sockaddr_in6 local{};
      local.sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &local.sin6_addr);
      local.sin6_scope_id = if_nametoindex(device);
      const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        close(fd);
        return -1;
      }
      return fd;
    };
    receiver = boundTo("fe80::b", "swllB");
    sender = boundTo("fe80::a", "swllA");
    scope = if_nametoindex("swllB");
  }));
  ASSERT_GE(receiver, 0);
  ASSERT_GE(sender, 0);
  socklen_t length = sizeof(to);
  ASSERT_EQ(0, getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length));

  LogCapture log;
  MetaInbox inbox;
  {
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    Sock_param param = loopbackRecord(Family::kV6, 5004);
    param.sockfd = receiver;
    wrapper->setParam(param);
    ASSERT_EQ(0, wrapper->setRxInfo(RX_INFO_SOURCE));
    wrapper->setRxCallBack(&inbox, MetaInbox::callback);
    ASSERT_EQ(3, sendto(sender, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    ASSERT_TRUE(inbox.waitForCount(1));
    wrapper->setRxCallBack(nullptr, nullptr);
  }
  EXPECT_EQ("[fe80::a%" + std::to_string(scope) + "]:" + std::to_string(localPortOf(sender)),
            inbox.seen()[0].source);
  close(sender);
  close(receiver);
}

}  // namespace
}  // namespace test
}  // namespace quorin
