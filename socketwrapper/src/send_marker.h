// SPDX-License-Identifier: Apache-2.0
// The asynchronous trace markers around each datagram sent, keyed by the
// buffer's integer slot. The category is looked up afresh for every marker, so
// that tracing switched on or off mid-send shows at once.
#ifndef QUORIN_SOCKETWRAPPER_SEND_MARKER_H
#define QUORIN_SOCKETWRAPPER_SEND_MARKER_H

#include <cutils/trace.h>
#include <media/stagefright/foundation/ABuffer.h>

namespace quorin {
namespace sw {

constexpr const char* kSendTraceName = "RTS-SOCKWRP";

inline bool videoTracingEnabled() { return (atrace_get_enabled_tags() & ATRACE_TAG_VIDEO) != 0; }

inline void beginSendMarker(const android::ABuffer& buffer) {
  if (videoTracingEnabled()) atrace_async_begin_body(kSendTraceName, buffer.int32Data());
}

inline void endSendMarker(const android::ABuffer& buffer) {
  if (videoTracingEnabled()) atrace_async_end_body(kSendTraceName, buffer.int32Data());
}

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_SEND_MARKER_H
