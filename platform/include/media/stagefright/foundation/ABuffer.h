// SPDX-License-Identifier: Apache-2.0
// A reference-counted byte buffer with a valid range [offset, offset + size)
// inside its capacity, one signed 32-bit integer slot for the user, and a
// message of named facts about its data (meta()).
// Not synchronised: one thread at a time works on a buffer.
#ifndef QUORIN_PLATFORM_ABUFFER_H
#define QUORIN_PLATFORM_ABUFFER_H

#include <media/stagefright/foundation/AMessage.h>
#include <quorin/platform_export.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <cstddef>
#include <cstdint>

namespace android {

class QUORIN_PLATFORM_API ABuffer : public RefBase {
 public:
  // A buffer of `capacity` bytes whose valid range spans all of it.
  explicit ABuffer(size_t capacity);

  uint8_t* base() { return mData; }
  uint8_t* data() { return mData + mRangeOffset; }
  size_t capacity() const { return mCapacity; }
  size_t size() const { return mRangeLength; }
  size_t offset() const { return mRangeOffset; }

  // REQUIRES: offset + size <= capacity(); otherwise a fatal assertion.
  void setRange(size_t offset, size_t size);

  int32_t int32Data() const { return mInt32Data; }
  void setInt32Data(int32_t data) { mInt32Data = data; }

  // The buffer's message, created on first use and kept with the buffer.
  sp<AMessage> meta();

 protected:
  ~ABuffer() override;

 private:
  uint8_t* mData;
  size_t mCapacity;
  size_t mRangeOffset;
  size_t mRangeLength;
  int32_t mInt32Data;
  sp<AMessage> mMeta;
};

}  // namespace android

#endif  // QUORIN_PLATFORM_ABUFFER_H
