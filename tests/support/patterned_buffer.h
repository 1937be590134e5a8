// SPDX-License-Identifier: Apache-2.0
// Media buffers whose bytes tell their position, so that a datagram shows
// which part of the buffer it was cut from.
#ifndef QUORIN_TESTS_SUPPORT_PATTERNED_BUFFER_H
#define QUORIN_TESTS_SUPPORT_PATTERNED_BUFFER_H

#include <media/stagefright/foundation/ABuffer.h>
#include <utils/StrongPointer.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin {
namespace test {

// A buffer of `capacity` bytes, valid range [offset, offset + length), byte i
// of the storage holding patternByte(i), and `slot` in the integer slot.
android::sp<android::ABuffer> patternedBuffer(size_t capacity, size_t offset, size_t length,
                                              int32_t slot = 0);

// A buffer of `length` bytes whose valid range spans all of it.
inline android::sp<android::ABuffer> patternedBuffer(size_t length) {
  return patternedBuffer(length, 0, length);
}

// Differs for any two positions less than 256 apart.
inline uint8_t patternByte(size_t position) { return static_cast<uint8_t>(position * 131u + 7u); }

// The bytes of the buffer's valid range.
std::vector<uint8_t> validBytes(const android::sp<android::ABuffer>& buffer);

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_PATTERNED_BUFFER_H
