// SPDX-License-Identifier: Apache-2.0
// The receive thread's buffers: a pool that one system call fills with as
// many datagrams as are queued, up to its size, each in a 4096-byte buffer of
// its own with its own receive information.
#ifndef QUORIN_SOCKETWRAPPER_RECEIVE_POOL_H
#define QUORIN_SOCKETWRAPPER_RECEIVE_POOL_H

#include <media/stagefright/foundation/ABuffer.h>
#include <media/stagefright/foundation/AMessage.h>

#include "receive_information.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorin {
namespace sw {

constexpr size_t kDatagramCapacity = 4096;
// Twelve buffers of 4096 bytes: 48 KiB. A video frame's 30 datagrams sent one
// by one find the thread woken by the first with a dozen or more queued: a
// pool of 8 needed a read more per frame, and a larger one saves little more
// (a read call costs about a datagram's copy here) while holding more memory.
constexpr size_t kPoolSize = 12;

// One buffer of the pool and what the latest read left in it.
struct PoolSlot {
  android::sp<android::ABuffer> buffer;
  // The buffer's message once the thread needed it, so that a pass takes no
  // reference of its own.
  android::sp<android::AMessage> meta;
  // What recvmmsg returned for it with MSG_TRUNC: the datagram's full
  // length, which may exceed the buffer.
  size_t length = 0;
  ArrivalFacts facts;
};

// Not thread-safe: one receive thread's.
class ReceivePool {
 public:
  // `rxInfo`: the RX_INFO_* bits, which decide whether a read asks for
  // control messages and the sender's name at all.
  explicit ReceivePool(uint32_t rxInfo);
  ReceivePool(const ReceivePool&) = delete;
  ReceivePool& operator=(const ReceivePool&) = delete;

  // One recvmmsg without blocking into every slot. Returns how many
  // datagrams it read (1 to kPoolSize), or -1 with errno set (EAGAIN: none).
  int read(int sockfd);

  PoolSlot& slot(size_t index) { return mSlots[index]; }

  // Puts into slot `index` a datagram of `length` bytes that another read
  // took (a segment of a coalesced one): what fits its buffer, and `facts`.
  void fill(size_t index, const uint8_t* data, size_t length, const ArrivalFacts& facts);

  // After slot `index` was delivered: kept for the next read while nobody
  // else holds the buffer or its message (a buffer nobody else references is
  // indistinguishable from a new one once reset), else let go, to be
  // replaced by a new buffer before the next read.
  void recycle(size_t index);

 private:
  void prepare(size_t index);

  const uint32_t mRxInfo;
  // Slots the kernel or a delivery changed since they were prepared: the
  // first mUsed. The others are left as they were, so that a read of one
  // datagram touches one slot, not the pool (with hundreds of objects each
  // waking for a datagram, the pool's records are rarely in a cache).
  size_t mUsed = kPoolSize;
  const size_t mControlRoom;
  std::array<PoolSlot, kPoolSize> mSlots;
  std::array<mmsghdr, kPoolSize> mHeaders;
  std::array<iovec, kPoolSize> mVectors;
  // mControlRoom bytes for each slot, aligned as control messages must be.
  std::unique_ptr<cmsghdr[]> mControl;
};

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_RECEIVE_POOL_H
