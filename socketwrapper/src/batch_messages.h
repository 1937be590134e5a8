// SPDX-License-Identifier: Apache-2.0
// The kernel's message records for one batch call, pointing straight at the
// buffers' valid ranges: nothing is copied. Each lives on the sending thread's
// stack for the length of one call.
#ifndef QUORIN_SOCKETWRAPPER_BATCH_MESSAGES_H
#define QUORIN_SOCKETWRAPPER_BATCH_MESSAGES_H

#include <media/stagefright/foundation/ABuffer.h>
#include <utils/StrongPointer.h>

#include "batch_shape.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace quorin {
namespace sw {

// One sendmsg whose parts the kernel cuts into datagrams of one segment size.
struct SegmentedMessage {
  msghdr header;
  iovec parts[kMaxDatagramsPerCall];
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint16_t))];
};

// One sendmmsg: a message per buffer.
struct MultiMessage {
  mmsghdr headers[kMaxDatagramsPerCall];
  iovec parts[kMaxDatagramsPerCall];
};

// REQUIRES: 1 <= count <= kMaxDatagramsPerCall. With a single buffer the
// message asks for no segmentation: it is an ordinary datagram.
void prepareSegmented(SegmentedMessage& message, const android::sp<android::ABuffer>* buffers,
                      size_t count, size_t segmentSize);

// REQUIRES: 1 <= count <= kMaxDatagramsPerCall.
void prepareMulti(MultiMessage& message, const android::sp<android::ABuffer>* buffers,
                  size_t count);

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_BATCH_MESSAGES_H
