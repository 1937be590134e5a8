// SPDX-License-Identifier: Apache-2.0
// Receive information: the socket options behind the RX_INFO_* bits, the
// receive that collects their control messages, and the meta() keys.
#ifndef QUORIN_SOCKETWRAPPER_RECEIVE_INFORMATION_H
#define QUORIN_SOCKETWRAPPER_RECEIVE_INFORMATION_H

#include <media/stagefright/foundation/AMessage.h>

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quorin {
namespace sw {

// What the system told about one datagram beside its bytes.
struct ArrivalFacts {
  int64_t timeNs = -1;      // CLOCK_REALTIME at the kernel's receipt; -1 if it gave none
  int trafficClass = -1;    // the TOS / traffic-class byte; -1 if it gave none
  bool controlCut = false;  // the kernel had more control messages than room (MSG_CTRUNC)
  sockaddr_storage source;  // the sender, when asked for: sourceLength bytes of it
  socklen_t sourceLength = 0;
  // A coalesced read's segment size (UDP_GRO): every datagram in it is that
  // long but the last, which may be shorter. 0 for a read of one datagram.
  size_t segmentSize = 0;
};

class SourceTexts;

// Switches on the options behind `mask` on a socket of either family (an
// IPv6 socket gets the IPv4 ones too, for IPv4-mapped peers), and switches
// off those in `*enabled` that `mask` no longer asks for. `*enabled` then
// holds what is on. Failures leave a key out of meta(), nothing more.
void applyReceiveOptions(int sockfd, bool ipv6, uint32_t mask, uint32_t* enabled);

// Room one message needs for the control messages that `mask` asks for (and
// a coalesced read's segment size, with `coalesced`) and for every one that a
// caller's options may add beside them; 0 when it asks for none. A whole
// number of cmsghdr, so that rooms side by side in one array of them stay
// aligned as control messages must be.
size_t controlRoomFor(uint32_t mask, bool coalesced);

// Reads what a receive left in `message` (its control messages, the sender's
// name, MSG_CTRUNC) into `facts`. A missing arrival time stays -1.
void readFacts(const msghdr& message, ArrivalFacts* facts);

// The realtime clock now: the arrival time of datagrams the kernel gave none
// for, read right after their receive.
int64_t realtimeNowNs();

// Records in `meta` the keys that `mask` asks for, and "rx-original-size"
// for a datagram of `fullLength` of which only `delivered` bytes fitted. The
// sender's text comes from `sources`, the receive thread's.
void recordFacts(android::AMessage* meta, uint32_t mask, const ArrivalFacts& facts,
                 ssize_t fullLength, size_t delivered, SourceTexts* sources);

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_RECEIVE_INFORMATION_H
