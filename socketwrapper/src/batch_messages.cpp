// SPDX-License-Identifier: Apache-2.0
#include "batch_messages.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cstring>

namespace quorin {
namespace sw {
namespace {

iovec validRange(const android::sp<android::ABuffer>& buffer) {
  return iovec{buffer->data(), buffer->size()};
}

void askForSegments(SegmentedMessage& message, size_t segmentSize) {
  memset(message.control, 0, sizeof(message.control));
  message.header.msg_control = message.control;
  message.header.msg_controllen = sizeof(message.control);
  cmsghdr* segment = CMSG_FIRSTHDR(&message.header);
  segment->cmsg_level = SOL_UDP;
  segment->cmsg_type = UDP_SEGMENT;
  segment->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto size = static_cast<uint16_t>(segmentSize);
  memcpy(CMSG_DATA(segment), &size, sizeof(size));
}

}  // namespace

void prepareSegmented(SegmentedMessage& message, const android::sp<android::ABuffer>* buffers,
                      size_t count, size_t segmentSize) {
  for (size_t i = 0; i < count; ++i) message.parts[i] = validRange(buffers[i]);
  memset(&message.header, 0, sizeof(message.header));
  message.header.msg_iov = message.parts;
  message.header.msg_iovlen = count;
  if (count > 1) askForSegments(message, segmentSize);
}

void prepareMulti(MultiMessage& message, const android::sp<android::ABuffer>* buffers,
                  size_t count) {
  for (size_t i = 0; i < count; ++i) {
    message.parts[i] = validRange(buffers[i]);
    mmsghdr& entry = message.headers[i];
    memset(&entry, 0, sizeof(entry));
    entry.msg_hdr.msg_iov = &message.parts[i];
    entry.msg_hdr.msg_iovlen = 1;
  }
}

}  // namespace sw
}  // namespace quorin
