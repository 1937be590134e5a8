// SPDX-License-Identifier: Apache-2.0
// The datagrams a read brought, on their way to the caller's callback: counted,
// cut to their buffer, their receive information recorded, their sequence
// number in the integer slot. And readSock, the read callers make themselves.

#include <SocketWrapper.h>

#include "receive_information.h"
#include "receive_loop.h"
#include "socket_wrapper_impl.h"
#include "sw_log.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

using quorin::sw::PoolSlot;
using quorin::sw::ReceiveLoop;

// The RTP sequence number: bytes 2 and 3, most significant first. Bytes the
// datagram did not carry count as 0.
int32_t sequenceNumberOf(const uint8_t* datagram, size_t length) {
  const uint32_t high = length > 2 ? datagram[2] : 0;
  const uint32_t low = length > 3 ? datagram[3] : 0;
  return static_cast<int32_t>((high << 8) | low);
}

// A datagram longer than its buffer lost its tail: the buffer holds what fitted.
size_t deliveredLength(const PoolSlot& slot) {
  return std::min(slot.length, slot.buffer->capacity());
}

}  // namespace

// The first `count` slots. Counted as a whole before the first callback, so
// that the figures never show fewer datagrams than were delivered.
void SocketWrapper::Impl::deliverSlots(ReceiveLoop& loop, size_t count) {
  uint64_t bytes = 0;
  uint64_t truncated = 0;
  for (size_t i = 0; i < count; ++i) {
    const PoolSlot& slot = loop.pool.slot(i);
    bytes += deliveredLength(slot);
    truncated += slot.length > slot.buffer->capacity() ? 1 : 0;
  }
  countReceived(count, bytes, truncated);
  for (size_t i = 0; i < count; ++i) deliverSlot(loop, i);
}

// Each datagram of the packet in a buffer of its own, a pool's worth at a
// time, each counted as its own datagram (and truncated on its own) with the
// packet's arrival time, TOS and sender.
void SocketWrapper::Impl::deliverCoalesced(ReceiveLoop& loop, size_t datagrams) {
  const quorin::sw::CoalescedRead& read = *loop.coalesced;
  if (datagrams > 1) mCoalescedReads.fetch_add(1, std::memory_order_relaxed);
  for (size_t first = 0; first < datagrams; first += quorin::sw::kPoolSize) {
    const size_t count = std::min(quorin::sw::kPoolSize, datagrams - first);
    for (size_t i = 0; i < count; ++i) {
      size_t length = 0;
      const uint8_t* data = read.datagram(first + i, &length);
      loop.pool.fill(i, data, length, read.facts());
    }
    deliverSlots(loop, count);
  }
}

// Receive information is recorded before the callback sees the buffer.
void SocketWrapper::Impl::deliverSlot(ReceiveLoop& loop, size_t index) {
  PoolSlot& slot = loop.pool.slot(index);
  android::ABuffer* buffer = slot.buffer.get();
  const size_t length = deliveredLength(slot);
  buffer->setRange(0, length);
  if (length < 1) {
    // Anyone may send empty datagrams, as many as they like.
    uint64_t leftOut = 0;
    if (admitLine(RepeatedLine::kEmptyDatagram, &leftOut)) {
      SW_LOG_REPEAT(ANDROID_LOG_ERROR, leftOut, "%s:recevie empty buffer ret=%d", "receiveThread",
                    0);
    }
  } else {
    if (slot.facts.controlCut) mControlTruncated.fetch_add(1, std::memory_order_relaxed);
    if (loop.rxInfo != 0) {
      if (slot.meta == nullptr) slot.meta = buffer->meta();
      quorin::sw::recordFacts(slot.meta.get(), loop.rxInfo, slot.facts,
                              static_cast<ssize_t>(slot.length), length, &loop.sources);
    }
    const RxCallBack callback = mOwner.mRxCb;
    if (callback != nullptr) {
      buffer->setInt32Data(sequenceNumberOf(buffer->data(), length));
      callback(mOwner.mCookie, slot.buffer);
    }
  }
  loop.pool.recycle(index);
}

void SocketWrapper::Impl::countReceived(uint64_t datagrams, uint64_t bytes, uint64_t truncated) {
  mOwner.mrecvDataUasage.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  // The statistics line's 32-bit count wraps as it always did.
  mOwner.receiveCount.fetch_add(static_cast<uint32_t>(datagrams), std::memory_order_relaxed);
  mReceivedDatagrams.fetch_add(datagrams, std::memory_order_relaxed);
  if (truncated != 0) mTruncatedDatagrams.fetch_add(truncated, std::memory_order_relaxed);
}

// The range keeps its offset: a caller's buffer may not start at byte 0.
int SocketWrapper::readSock(int fd, const android::sp<android::ABuffer>& buffer) {
  const ssize_t result = recvfrom(fd, buffer->data(), buffer->size(), 0, nullptr, nullptr);
  if (result < 0) {
    const int error = errno;
    uint64_t leftOut = 0;
    if (mImpl->admitLine(Impl::RepeatedLine::kReadFailed, &leftOut)) {
      SW_LOG_REPEAT(ANDROID_LOG_ERROR, leftOut, "%s: socket read failed %s(%d)", "readSock",
                    SW_ERRNO_ARGS(error));
    }
    if (!quorin::sw::nothingQueued(error)) mImpl->countReceiveFailure(error);
    return -1;
  }
  const auto length = static_cast<size_t>(result);
  buffer->setRange(buffer->offset(), length);
  mImpl->mReceiveCalls.fetch_add(1, std::memory_order_relaxed);
  mImpl->countReceived(1, length, 0);
  return static_cast<int>(result);
}
