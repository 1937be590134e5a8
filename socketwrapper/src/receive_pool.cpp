// SPDX-License-Identifier: Apache-2.0
#include "receive_pool.h"

#include <SocketWrapper.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorin {
namespace sw {
ReceivePool::ReceivePool(uint32_t rxInfo)
    : mRxInfo(rxInfo),
      mControlRoom(controlRoomFor(rxInfo, false)),
      mControl(mControlRoom != 0 ? new cmsghdr[mControlRoom / sizeof(cmsghdr) * kPoolSize]
                                 : nullptr) {
  memset(mHeaders.data(), 0, sizeof(mHeaders));
  for (size_t i = 0; i < kPoolSize; ++i) {
    mHeaders[i].msg_hdr.msg_iov = &mVectors[i];
    mHeaders[i].msg_hdr.msg_iovlen = 1;
  }
}

// The kernel writes back the lengths of the control data and the name; each
// read starts from the full room again.
void ReceivePool::prepare(size_t index) {
  PoolSlot& slot = mSlots[index];
  if (slot.buffer == nullptr) slot.buffer = new android::ABuffer(kDatagramCapacity);
  mVectors[index].iov_base = slot.buffer->data();
  mVectors[index].iov_len = slot.buffer->size();
  msghdr& header = mHeaders[index].msg_hdr;
  if (mControlRoom != 0) {
    header.msg_control = reinterpret_cast<unsigned char*>(mControl.get()) + index * mControlRoom;
    header.msg_controllen = mControlRoom;
  }
  if (mRxInfo & RX_INFO_SOURCE) {
    header.msg_name = &slot.facts.source;
    header.msg_namelen = sizeof(slot.facts.source);
  }
  header.msg_flags = 0;
}

int ReceivePool::read(int sockfd) {
  for (size_t i = 0; i < mUsed; ++i) prepare(i);
  mUsed = 0;
  // MSG_TRUNC makes each length the datagram's full length, so that one
  // longer than its buffer is seen and counted, at no extra cost.
  const int received =
      recvmmsg(sockfd, mHeaders.data(), kPoolSize, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (received == 0) errno = EAGAIN;  // none: as recvmmsg says it without blocking
  if (received <= 0) return -1;
  mUsed = static_cast<size_t>(received);
  const bool readsFacts = mRxInfo != 0;
  int64_t nowNs = -1;
  for (int i = 0; i < received; ++i) {
    PoolSlot& slot = mSlots[static_cast<size_t>(i)];
    slot.length = mHeaders[static_cast<size_t>(i)].msg_len;
    if (!readsFacts) continue;
    readFacts(mHeaders[static_cast<size_t>(i)].msg_hdr, &slot.facts);
    if ((mRxInfo & RX_INFO_ARRIVAL_TIME) && slot.facts.timeNs < 0) {
      if (nowNs < 0) nowNs = realtimeNowNs();
      slot.facts.timeNs = nowNs;
    }
  }
  return received;
}

void ReceivePool::fill(size_t index, const uint8_t* data, size_t length,
                       const ArrivalFacts& facts) {
  PoolSlot& slot = mSlots[index];
  if (index >= mUsed) mUsed = index + 1;
  if (slot.buffer == nullptr) slot.buffer = new android::ABuffer(kDatagramCapacity);
  memcpy(slot.buffer->data(), data, std::min(length, slot.buffer->size()));
  slot.length = length;
  slot.facts = facts;
}

void ReceivePool::recycle(size_t index) {
  PoolSlot& slot = mSlots[index];
  if (slot.buffer->getStrongCount() == 1) {
    // A message the callback kept without its buffer lives in the buffer
    // too: taken here, it shows who else holds it.
    if (slot.meta == nullptr) slot.meta = slot.buffer->meta();
    // Held by the buffer and by the slot, by nobody else. A reused message
    // loses every key, the callback's own as well.
    if (slot.meta->getStrongCount() == 2) {
      slot.meta->clear();
      slot.buffer->setRange(0, slot.buffer->capacity());
      return;
    }
  }
  slot.meta.clear();
  slot.buffer.clear();
}

}  // namespace sw
}  // namespace quorin
