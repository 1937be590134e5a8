// SPDX-License-Identifier: Apache-2.0
// The object's figures: what the send paths count and what getStats reports.

#include <SocketWrapper.h>

#include "socket_wrapper_impl.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The size of Sock_stats in its first version: no caller fills less.
constexpr uint32_t kFirstStatsSize = offsetof(Sock_stats, send_buffer_bytes) + sizeof(int32_t);

int32_t intOptionOrUnknown(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
  return value;
}

// The socket's own count of datagrams it had no room for; no cost per datagram.
int64_t kernelDropsOf(int fd) {
  uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof(memory);
  if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0) return -1;
  if (length < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) return -1;
  return memory[SK_MEMINFO_DROPS];
}

// The kernel's identity of the socket, never reused while the system runs;
// 0 if it cannot be read.
uint64_t cookieOf(int fd) {
  uint64_t cookie = 0;
  socklen_t length = sizeof(cookie);
  if (getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) != 0) return 0;
  return cookie;
}

}  // namespace

// Every send path counts here, so that getStats and the statistics line agree
// whichever path sent.
void SocketWrapper::Impl::countSends(uint64_t datagrams, uint64_t bytes, int error) {
  if (datagrams != 0) {
    mOwner.writeCount.fetch_add(datagrams, std::memory_order_relaxed);
    mOwner.mSendDataUasage.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  }
  if (error != 0) {
    mOwner.writeFail.fetch_add(1, std::memory_order_relaxed);
    mLastSendError.store(error, std::memory_order_relaxed);
  }
}

int SocketWrapper::getStats(Sock_stats* stats) {
  if (stats == nullptr || stats->size < kFirstStatsSize) return -EINVAL;
  Sock_stats now;
  memset(&now, 0, sizeof(now));
  now.size = std::min<uint32_t>(stats->size, sizeof(now));
  now.last_send_error = mImpl->mLastSendError.load(std::memory_order_relaxed);
  now.sent_datagrams = writeCount.load(std::memory_order_relaxed);
  now.send_failures = writeFail.load(std::memory_order_relaxed);
  now.sent_bytes = static_cast<uint64_t>(mSendDataUasage.load(std::memory_order_relaxed));
  now.received_datagrams = mImpl->mReceivedDatagrams.load(std::memory_order_relaxed);
  now.received_bytes = static_cast<uint64_t>(mrecvDataUasage.load(std::memory_order_relaxed));
  now.truncated_datagrams = mImpl->mTruncatedDatagrams.load(std::memory_order_relaxed);
  now.receive_calls = mImpl->mReceiveCalls.load(std::memory_order_relaxed);
  now.receive_failures = mImpl->mReceiveFailures.load(std::memory_order_relaxed);
  now.control_truncated = mImpl->mControlTruncated.load(std::memory_order_relaxed);
  now.coalesced_reads = mImpl->mCoalescedReads.load(std::memory_order_relaxed);
  now.last_receive_error = mImpl->mLastReceiveError.load(std::memory_order_relaxed);
  now.receive_batch = mImpl->mReceiveBatch.load(std::memory_order_relaxed);
  mImpl->readSocketGauges(&now);
  // A caller built against a later version keeps its further fields as they were.
  memcpy(stats, &now, now.size);
  return 0;
}

void SocketWrapper::Impl::readSocketGauges(Sock_stats* stats) {
  if (!mSocketInUse.load(std::memory_order_relaxed)) {
    stats->kernel_drops = -1;
    stats->receive_buffer_bytes = -1;
    stats->send_buffer_bytes = -1;
    return;
  }
  const int sockfd = mOwner.mParam.sockfd;
  const int64_t drops = kernelDropsOf(sockfd);
  stats->kernel_drops = drops < 0 ? drops : drops + mEarlierSocketsDrops;
  stats->receive_buffer_bytes = intOptionOrUnknown(sockfd, SO_RCVBUF);
  stats->send_buffer_bytes = intOptionOrUnknown(sockfd, SO_SNDBUF);
}

void SocketWrapper::Impl::rememberReleasedSocket(int sockfd) {
  mReleasedSocket.pending = true;
  mReleasedSocket.cookie = cookieOf(sockfd);
  mReleasedSocket.drops = kernelDropsOf(sockfd);
}

// An adopted socket may come back with a later first set: it goes on
// counting where it stopped, and its drops must not count twice.
void SocketWrapper::Impl::settleReleasedSocket(int sockfd) {
  if (!mReleasedSocket.pending) return;
  mReleasedSocket.pending = false;
  if (mReleasedSocket.drops <= 0) return;
  if (mReleasedSocket.cookie != 0 && cookieOf(sockfd) == mReleasedSocket.cookie) return;
  mEarlierSocketsDrops += mReleasedSocket.drops;
}
