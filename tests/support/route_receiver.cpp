// SPDX-License-Identifier: Apache-2.0
#include "support/route_receiver.h"

#include "support/stats_of.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace quorin {
namespace test {

RouteReceiver::RouteReceiver(const LoopbackRoute& route, uint32_t mask) : peer(route.peerFamily) {
  wrapper->setParam(loopbackRecordOver(route, peer.port()));
  Sock_param inForce;
  wrapper->getParam(&inForce);
  port = localPortOf(inForce.sockfd);
  EXPECT_EQ(0, wrapper->setRxInfo(mask));
}

void RouteReceiver::sendMarked(int trafficClass, size_t size) {
  if (peer.family() == Family::kV4) {
    ASSERT_EQ(0, setsockopt(peer.fd(), IPPROTO_IP, IP_TOS, &trafficClass, sizeof(int)));
  } else {
    ASSERT_EQ(0, setsockopt(peer.fd(), IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof(int)));
  }
  send(size);
}

void RouteReceiver::send(size_t size) {
  const std::vector<uint8_t> bytes(size, 0x80);
  ASSERT_EQ(static_cast<long>(size), peer.sendTo(port, bytes));
}

Sock_stats RouteReceiver::stats() { return statsOf(*wrapper); }

}  // namespace test
}  // namespace quorin
