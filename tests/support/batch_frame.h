// SPDX-License-Identifier: Apache-2.0
// Frames of media buffers, as a video sender hands them to writeSockBatch, and
// the datagrams they should become.
#ifndef QUORIN_TESTS_SUPPORT_BATCH_FRAME_H
#define QUORIN_TESTS_SUPPORT_BATCH_FRAME_H

#include <SocketWrapper.h>

#include "support/udp_peer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin {
namespace test {

using Frame = std::vector<android::sp<android::ABuffer>>;

// Buffer i holds sizes[i] valid bytes at an offset of its own, so that no two
// datagrams of a frame look alike, and firstSlot + i in its integer slot.
Frame patternedFrame(const std::vector<size_t>& sizes, int32_t firstSlot = 0);

// `count` sizes of `size`, the last one `lastSize`.
std::vector<size_t> frameSizes(size_t count, size_t size, size_t lastSize);

// The valid bytes of each buffer, in order.
std::vector<std::vector<uint8_t>> validBytesOf(const Frame& frame);

inline int sendFrame(SocketWrapper& wrapper, const Frame& frame) {
  return wrapper.writeSockBatch(frame.data(), frame.size());
}

// Grows the peer's receive queue so that a few hundred datagrams fit unread.
void makeRoomForFrames(UdpPeer& peer);

// Datagrams as they arrive, until `count` have or none comes within `quiet`.
std::vector<Datagram> receiveUpTo(
    UdpPeer& peer, size_t count, std::chrono::milliseconds quiet = std::chrono::milliseconds(2000));

// Only the bytes of each datagram.
std::vector<std::vector<uint8_t>> bytesOf(const std::vector<Datagram>& datagrams);

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_BATCH_FRAME_H
