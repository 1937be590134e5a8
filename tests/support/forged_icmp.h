// SPDX-License-Identifier: Apache-2.0
// Port-unreachable reports that no datagram caused: what anyone on the path
// can send a UDP socket, as many as they like. Sent from a raw socket on the
// loopback address (needs CAP_NET_RAW), each names the victim socket's own
// address and port as the sender of a datagram to `peerPort`, so that the
// kernel hands it to that socket: queued in its error queue with IP_RECVERR /
// IPV6_RECVERR, and as its pending error.
#ifndef QUORIN_TESTS_SUPPORT_FORGED_ICMP_H
#define QUORIN_TESTS_SUPPORT_FORGED_ICMP_H

#include "support/udp_peer.h"

#include <cstdint>
#include <string>

namespace quorin {
namespace test {

class ForgedPortUnreachable {
 public:
  // For the loopback socket bound to `victimPort`.
  ForgedPortUnreachable(Family family, uint16_t victimPort, uint16_t peerPort);
  ~ForgedPortUnreachable();
  ForgedPortUnreachable(const ForgedPortUnreachable&) = delete;
  ForgedPortUnreachable& operator=(const ForgedPortUnreachable&) = delete;

  // Empty when the raw socket could be opened; else why not.
  const std::string& skipReason() const { return mSkipReason; }
  // Sends one report; false when the send failed.
  bool send() const;

 private:
  Family mFamily;
  int mFd = -1;
  std::string mSkipReason;
  // An ICMPv6 header, the inner IPv6 header and the UDP header.
  uint8_t mPacket[8 + 40 + 8] = {};
  size_t mLength = 0;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_FORGED_ICMP_H
