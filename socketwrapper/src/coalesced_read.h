// SPDX-License-Identifier: Apache-2.0
// A read of a socket with UDP_GRO on: the kernel hands a sender's segmented
// frame over as one packet of up to 64 KiB, whose datagrams all have the
// segment size its control message gives, but the last, which may be
// shorter. Read into anything smaller, all but the first are lost with only
// MSG_TRUNC to show, so the read takes the whole packet and the datagrams are
// cut out of it afterwards.
#ifndef QUORIN_SOCKETWRAPPER_COALESCED_READ_H
#define QUORIN_SOCKETWRAPPER_COALESCED_READ_H

#include "receive_information.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorin {
namespace sw {

// The largest UDP payload of either family, and then some: the whole packet.
constexpr size_t kCoalescedCapacity = size_t{64} * 1024;

// Not thread-safe: one receive thread's.
class CoalescedRead {
 public:
  // `rxInfo`: the RX_INFO_* bits that decide what else a read asks for.
  explicit CoalescedRead(uint32_t rxInfo);
  CoalescedRead(const CoalescedRead&) = delete;
  CoalescedRead& operator=(const CoalescedRead&) = delete;

  // One recvmsg without blocking. Returns how many datagrams the packet holds
  // (1 for one that was not coalesced, an empty one too), or -1 with errno
  // set (EAGAIN: nothing queued).
  int read(int sockfd);

  // Datagram `index` (below what read returned) of the latest packet: its
  // bytes and its full length, which may exceed 4096 bytes.
  const uint8_t* datagram(size_t index, size_t* length) const;
  // What the packet carried, each of its datagrams alike.
  const ArrivalFacts& facts() const { return mFacts; }

 private:
  const uint32_t mRxInfo;
  const size_t mControlRoom;
  std::unique_ptr<uint8_t[]> mData;
  std::unique_ptr<cmsghdr[]> mControl;
  size_t mLength = 0;  // the packet's length, its datagrams' together
  ArrivalFacts mFacts;
};

// Switches UDP_GRO on when `wanted`, off when it is not and `*enabled` says
// that an earlier start switched it on. Returns whether coalesced packets
// may arrive: asked for and granted, or left on by the caller's own option
// on an adopted socket, which must then be read the same way.
bool applyCoalescing(int sockfd, bool wanted, bool* enabled);

// Whether the socket (or, without one, this kernel) offers UDP_GRO: 0, or
// ENOPROTOOPT.
int coalescingOffered(int sockfd);

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_COALESCED_READ_H
