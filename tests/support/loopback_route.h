// SPDX-License-Identifier: Apache-2.0
// The three ways a peer on loopback reaches an object's own socket, for tests
// that check a behaviour over each of them.
#ifndef QUORIN_TESTS_SUPPORT_LOOPBACK_ROUTE_H
#define QUORIN_TESTS_SUPPORT_LOOPBACK_ROUTE_H

#include <SocketWrapper.h>

#include "support/udp_peer.h"

#include <cstdint>

namespace quorin {
namespace test {

struct LoopbackRoute {
  const char* name;
  Family wrapperFamily;
  Family peerFamily;
  bool mapped;  // an IPv6 socket reaching an IPv4 peer through ::ffff:127.0.0.1
};

// IPv4, IPv6 and IPv4-mapped, in that order.
extern const LoopbackRoute kLoopbackRoutes[3];

// loopbackRecord towards `peerPort` over `route`: for a mapped route the
// socket is bound to "::", so that IPv4 traffic can leave it.
Sock_param loopbackRecordOver(const LoopbackRoute& route, uint16_t peerPort);

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_LOOPBACK_ROUTE_H
