// SPDX-License-Identifier: Apache-2.0
// A record whose connect the kernel itself refuses, with no network involved:
// the peer is the limited broadcast address, and the socket has no
// SO_BROADCAST (EACCES). An object set up from it keeps the sticky send error.
#ifndef QUORIN_TESTS_SUPPORT_BROADCAST_PEER_H
#define QUORIN_TESTS_SUPPORT_BROADCAST_PEER_H

#include <SocketWrapper.h>

#include "support/udp_peer.h"

#include <cstdint>
#include <cstring>

namespace quorin {
namespace test {

inline Sock_param broadcastPeerRecord(uint16_t peerPort) {
  Sock_param param = loopbackRecord(Family::kV4, peerPort);
  memset(param.peer_ip, 0xFF, 4);
  return param;
}

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_BROADCAST_PEER_H
