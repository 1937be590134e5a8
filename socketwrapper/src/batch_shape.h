// SPDX-License-Identifier: Apache-2.0
// How a batch of buffers splits into system calls.
//
// A run of equal datagrams ending in one that is not longer can go as one
// segmented send: the kernel cuts the joined bytes every segment size, so a
// longer last buffer or an empty one would come out as different datagrams.
// The kernel takes at most 64 segments and one datagram's worth of bytes per
// segmented call; a frame beyond that takes several calls.
#ifndef QUORIN_SOCKETWRAPPER_BATCH_SHAPE_H
#define QUORIN_SOCKETWRAPPER_BATCH_SHAPE_H

#include <media/stagefright/foundation/ABuffer.h>
#include <utils/StrongPointer.h>

#include <cstddef>

namespace quorin {
namespace sw {

// Datagrams per system call, on any path: bounds the stack the call needs.
constexpr size_t kMaxDatagramsPerCall = 64;
// The payload of the largest IPv4 UDP datagram; a segmented call's bytes
// travel as one such datagram until the kernel cuts them.
constexpr size_t kMaxSegmentedBytes = 65507;

// The segment size that sends `buffers` as segmented calls, or 0 when their
// sizes do not allow it (or a call could carry only one of them).
size_t segmentSizeOf(const android::sp<android::ABuffer>* buffers, size_t count);

// How many buffers of `segmentSize` one segmented call carries.
size_t segmentsPerCall(size_t segmentSize);

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_BATCH_SHAPE_H
