// SPDX-License-Identifier: Apache-2.0
#include "support/patterned_buffer.h"

namespace quorin {
namespace test {

android::sp<android::ABuffer> patternedBuffer(size_t capacity, size_t offset, size_t length,
                                              int32_t slot) {
  android::sp<android::ABuffer> buffer = new android::ABuffer(capacity);
  for (size_t i = 0; i < capacity; ++i) buffer->base()[i] = patternByte(i);
  buffer->setRange(offset, length);
  buffer->setInt32Data(slot);
  return buffer;
}

std::vector<uint8_t> validBytes(const android::sp<android::ABuffer>& buffer) {
  return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
}

}  // namespace test
}  // namespace quorin
