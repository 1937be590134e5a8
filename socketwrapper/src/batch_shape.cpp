// SPDX-License-Identifier: Apache-2.0
#include "batch_shape.h"

#include <algorithm>

namespace quorin {
namespace sw {

size_t segmentSizeOf(const android::sp<android::ABuffer>* buffers, size_t count) {
  if (count < 2) return 0;
  const size_t segment = buffers[0]->size();
  if (segment == 0 || segment > kMaxSegmentedBytes / 2) return 0;
  for (size_t i = 1; i + 1 < count; ++i) {
    if (buffers[i]->size() != segment) return 0;
  }
  const size_t last = buffers[count - 1]->size();
  return last >= 1 && last <= segment ? segment : 0;
}

size_t segmentsPerCall(size_t segmentSize) {
  return std::min(kMaxDatagramsPerCall, kMaxSegmentedBytes / segmentSize);
}

}  // namespace sw
}  // namespace quorin
