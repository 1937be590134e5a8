// SPDX-License-Identifier: Apache-2.0
// What the receive thread keeps across its passes, and what a pass comes to:
// shared by the thread's loop (receive_thread.cpp), its reads and waits
// (receive_pass.cpp) and its deliveries (receive_delivery.cpp).
#ifndef QUORIN_SOCKETWRAPPER_RECEIVE_LOOP_H
#define QUORIN_SOCKETWRAPPER_RECEIVE_LOOP_H

#include "coalesced_read.h"
#include "empty_announcements.h"
#include "receive_pool.h"
#include "source_text.h"

#include <cerrno>
#include <cstdint>
#include <memory>

namespace quorin {
namespace sw {

// The longest wait of a pass, after which the thread tests its flag anyway.
constexpr int kWaitTimeoutMs = 500;

// Not thread-safe: one receive thread's.
struct ReceiveLoop {
  // With `coalescing`, every read is a coalesced read; the pool then only
  // holds the buffers its datagrams are delivered in.
  ReceiveLoop(uint32_t mask, bool coalescing)
      : pool(coalescing ? 0 : mask),
        coalesced(coalescing ? new CoalescedRead(mask) : nullptr),
        rxInfo(mask) {}

  // Reads one batch or one coalesced packet. Returns its datagrams' count, or
  // -1 with errno set.
  int read(int sockfd) {
    return coalesced != nullptr ? coalesced->read(sockfd) : pool.read(sockfd);
  }

  ReceivePool pool;
  const std::unique_ptr<CoalescedRead> coalesced;
  // The RX_INFO_* bits the thread read at its start.
  const uint32_t rxInfo;
  // The socket queues its ICMP reports (read once at the thread's start):
  // a read failed by one is counted from the queue, not again.
  bool reportsQueued = false;
  SourceTexts sources;
  EmptyAnnouncements empties;
  // Each reason to rest is logged once per thread: a socket in such a state
  // stays in it.
  bool shutdownLogged = false;
  bool emptiesLogged = false;
};

// What one read or one wait of a pass came to.
enum class PassStep : int {
  kFilled,     // a read took all it could: more datagrams may be queued
  kDelivered,  // a read brought fewer, or a coalesced packet: the queue was empty after them
  kNothing,    // nothing to read, timeout, wake-up byte, or a failure that will not repeat
  kFailed,     // logged; the read or the wait would fail again at once
};

// Nothing to receive right now.
inline bool nothingQueued(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// A descriptor closed or replaced under the object fails every pass at once.
inline bool descriptorGone(int error) { return error == EBADF || error == ENOTSOCK; }

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_RECEIVE_LOOP_H
