// SPDX-License-Identifier: Apache-2.0
#include <media/stagefright/foundation/ABuffer.h>

#include <android/log.h>

#include <cstdlib>

namespace android {

ABuffer::ABuffer(size_t capacity)
    : mData(static_cast<uint8_t*>(malloc(capacity ? capacity : 1))),
      mCapacity(capacity),
      mRangeOffset(0),
      mRangeLength(capacity),
      mInt32Data(0) {
  if (mData == nullptr) {
    __android_log_assert(nullptr, "ABuffer", "out of memory for %zu bytes", capacity);
  }
}

ABuffer::~ABuffer() { free(mData); }

sp<AMessage> ABuffer::meta() {
  if (mMeta == nullptr) mMeta = new AMessage();
  return mMeta;
}

void ABuffer::setRange(size_t offset, size_t size) {
  // Written so that neither sum can wrap around.
  if (offset > mCapacity || size > mCapacity - offset) {
    __android_log_assert(nullptr, "ABuffer", "setRange(%zu, %zu) beyond capacity %zu", offset, size,
                         mCapacity);
  }
  mRangeOffset = offset;
  mRangeLength = size;
}

}  // namespace android
