// SPDX-License-Identifier: Apache-2.0
// Batch transmission: a frame's datagrams in as few system calls as the system
// allows. Segmented sends (UDP_SEGMENT) where the sizes allow them, sendmmsg
// otherwise, one writeSock per buffer where sendmmsg is missing. Per datagram,
// everything writeSock promises: the valid range alone, counted, traced.

#include <SocketWrapper.h>

#include "batch_messages.h"
#include "batch_shape.h"
#include "send_marker.h"
#include "send_retry.h"
#include "socket_wrapper_impl.h"
#include "sw_log.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip6.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

using android::ABuffer;
using android::sp;
using quorin::sw::kMaxDatagramsPerCall;

// Bits of the record's mBatchRefusals.
constexpr uint8_t kRefusalsProbed = 1u << 0;
constexpr uint8_t kSegmentationRefused = 1u << 1;
constexpr uint8_t kMultiMessageMissing = 1u << 2;

// What one system call did with the buffers it was handed.
struct CallResult {
  size_t sent;  // buffers that left, from the front
  int error;    // 0, or the errno of a call that sent none
};

CallResult sendSegmented(int sockfd, const sp<ABuffer>* buffers, size_t count, size_t segment) {
  quorin::sw::SegmentedMessage message;
  quorin::sw::prepareSegmented(message, buffers, count, segment);
  const ssize_t sent =
      quorin::sw::retryInterrupted([&] { return sendmsg(sockfd, &message.header, MSG_NOSIGNAL); });
  if (sent >= 0) return CallResult{count, 0};
  return CallResult{0, errno};
}

CallResult sendMulti(int sockfd, const sp<ABuffer>* buffers, size_t count) {
  quorin::sw::MultiMessage message;
  quorin::sw::prepareMulti(message, buffers, count);
  const int sent = quorin::sw::retryInterrupted([&] {
    return sendmmsg(sockfd, message.headers, static_cast<unsigned>(count), MSG_NOSIGNAL);
  });
  if (sent >= 0) return CallResult{static_cast<size_t>(sent), 0};
  return CallResult{0, errno};
}

// A kernel before segmentation offload ignores the control message it does
// not know and would send a whole frame as one datagram: ask first.
int probeSegmentation(int sockfd) {
  int segment = 0;
  socklen_t length = sizeof(segment);
  return getsockopt(sockfd, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0 ? 0 : errno;
}

// An empty sendmmsg sends nothing; it fails only where the call is missing
// (an old kernel, or a sandbox that filters it).
int probeMultiMessage(int sockfd) {
  return sendmmsg(sockfd, nullptr, 0, MSG_NOSIGNAL) < 0 && errno == ENOSYS ? ENOSYS : 0;
}

// How a device or kernel says no to segmentation, as against a send error
// that the same datagrams sent one by one would meet too.
bool refusesSegmentation(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

// The kernel will not cut segments that, with their headers, exceed the
// path MTU (EINVAL; EMSGSIZE on newer kernels), yet it segments a later frame
// of smaller packets: that refusal holds for this batch alone. The MTU is read
// only after such a failure, so a batch that goes through costs nothing more.
// An IPv4-mapped peer is reached with IPv4's header. When nothing can be read
// the error is taken as it always was.
bool segmentAbovePathMtu(int sockfd, size_t segment, int error) {
  if (error != EINVAL && error != EMSGSIZE) return false;
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  if (getpeername(sockfd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  int mtu = 0;
  socklen_t mtuLength = sizeof(mtu);
  size_t ipHeader = sizeof(ip);
  if (peer.ss_family == AF_INET) {
    if (getsockopt(sockfd, IPPROTO_IP, IP_MTU, &mtu, &mtuLength) != 0) return false;
  } else if (peer.ss_family == AF_INET6) {
    if (getsockopt(sockfd, IPPROTO_IPV6, IPV6_MTU, &mtu, &mtuLength) != 0) return false;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) ipHeader = sizeof(ip6_hdr);
  } else {
    return false;
  }
  return mtu > 0 && segment + ipHeader + sizeof(udphdr) > static_cast<size_t>(mtu);
}

// The path a failed call shows refused, or 0 when the error is the send's own.
uint8_t refusalShownBy(int error, bool segmented, size_t callSize) {
  if (segmented && callSize > 1 && refusesSegmentation(error)) return kSegmentationRefused;
  if (!segmented && error == ENOSYS) return kMultiMessageMissing;
  return 0;
}

// Begin markers for buffers [from, to) that have none yet; returns the new end.
size_t beginMarkers(const sp<ABuffer>* buffers, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) quorin::sw::beginSendMarker(*buffers[i]);
  return std::max(from, to);
}

size_t validBytes(const sp<ABuffer>* buffers, size_t count) {
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) bytes += buffers[i]->size();
  return bytes;
}

}  // namespace

int SocketWrapper::writeSockBatch(const android::sp<android::ABuffer>* buffers, size_t count) {
  SW_CHECK(count <= static_cast<size_t>(INT_MAX), "batch of %zu buffers, more than a result counts",
           count);
  if (mSockError.load()) return static_cast<int>(count);
  if (count == 0) return 0;
  if (!mImpl->mSocketInUse.load(std::memory_order_relaxed)) {
    return mImpl->failBatchWithoutSocket(buffers, count);
  }
  return mImpl->sendBatchCalls(mParam.sockfd, buffers, count);
}

int SocketWrapper::Impl::sendBatchCalls(int sockfd, const android::sp<android::ABuffer>* buffers,
                                        size_t count) {
  const size_t segment = quorin::sw::segmentSizeOf(buffers, count);
  uint8_t refusals = batchRefusalsFor(sockfd);
  size_t sent = 0;
  size_t begun = 0;
  while (sent < count) {
    const bool segmented = segment != 0 && (refusals & kSegmentationRefused) == 0;
    if (!segmented && (refusals & kMultiMessageMissing) != 0) {
      return sendBatchOneByOne(buffers, count, sent);
    }
    const size_t perCall = segmented ? quorin::sw::segmentsPerCall(segment) : kMaxDatagramsPerCall;
    const size_t callSize = std::min(perCall, count - sent);
    begun = beginMarkers(buffers, std::max(begun, sent), sent + callSize);
    const CallResult call = segmented ? sendSegmented(sockfd, buffers + sent, callSize, segment)
                                      : sendMulti(sockfd, buffers + sent, callSize);
    if (call.error != 0) {
      if (segmented && callSize > 1 && segmentAbovePathMtu(sockfd, segment, call.error)) {
        refusals |= kSegmentationRefused;  // this batch's own view only: nothing is remembered
        continue;
      }
      const uint8_t refusal = refusalShownBy(call.error, segmented, callSize);
      if (refusal != 0) {  // left for good; the same buffers go again by the next path
        refusals |= refuseBatchCall(refusal, call.error);
        continue;
      }
      const int failed = failSend("writeSockBatch", call.error);
      return sent == 0 ? failed : static_cast<int>(sent);
    }
    countSends(call.sent, validBytes(buffers + sent, call.sent), 0);
    for (size_t i = sent; i < sent + call.sent; ++i) quorin::sw::endSendMarker(*buffers[i]);
    sent += call.sent;
    if (call.sent < callSize) break;  // the caller resends the rest and meets the error
  }
  return static_cast<int>(sent);
}

// A buffer whose begin marker the refused sendmmsg already emitted gets a
// second one from writeSock; only the first batch after a late refusal can.
int SocketWrapper::Impl::sendBatchOneByOne(const android::sp<android::ABuffer>* buffers,
                                           size_t count, size_t sent) {
  for (; sent < count; ++sent) {
    const int result = mOwner.writeSock(buffers[sent]);
    if (result < 0) return sent == 0 ? result : static_cast<int>(sent);
  }
  return static_cast<int>(count);
}

// As writeSock without a socket: the first call fails as on a closed one.
int SocketWrapper::Impl::failBatchWithoutSocket(const android::sp<android::ABuffer>* buffers,
                                                size_t count) {
  beginMarkers(buffers, 0, std::min(count, kMaxDatagramsPerCall));
  return failSend("writeSockBatch", EBADF);
}

// The first batch asks the system what it offers, once per object.
uint8_t SocketWrapper::Impl::batchRefusalsFor(int sockfd) {
  const uint8_t known = mBatchRefusals.load(std::memory_order_relaxed);
  if ((known & kRefusalsProbed) != 0) return known;
  const int segmentation = probeSegmentation(sockfd);
  if (segmentation != 0) refuseBatchCall(kSegmentationRefused, segmentation);
  const int multiMessage = probeMultiMessage(sockfd);
  if (multiMessage != 0) refuseBatchCall(kMultiMessageMissing, multiMessage);
  return mBatchRefusals.fetch_or(kRefusalsProbed, std::memory_order_relaxed) | kRefusalsProbed;
}

// Returns `refusal`, for the caller's own view of what is left.
uint8_t SocketWrapper::Impl::refuseBatchCall(uint8_t refusal, int error) {
  const uint8_t before = mBatchRefusals.fetch_or(refusal, std::memory_order_relaxed);
  if ((before & refusal) != 0) return refusal;  // another thread found it first and said so
  if (refusal == kSegmentationRefused) {
    SW_LOGW("%s: segmentation offload refused %s(%d), sending without it", "writeSockBatch",
            SW_ERRNO_ARGS(error));
  } else {
    SW_LOGW("%s: sendmmsg refused %s(%d), sending one datagram per call", "writeSockBatch",
            SW_ERRNO_ARGS(error));
  }
  return refusal;
}
