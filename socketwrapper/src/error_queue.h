// SPDX-License-Identifier: Apache-2.0
// The socket's error queue: where a socket with IP_RECVERR or IPV6_RECVERR
// (or transmit timestamps) keeps its reports. A report left there keeps a
// wait on the socket announcing an error, however often the socket is read.
#ifndef QUORIN_SOCKETWRAPPER_ERROR_QUEUE_H
#define QUORIN_SOCKETWRAPPER_ERROR_QUEUE_H

#include <cstddef>

namespace quorin {
namespace sw {

// What one look at the error queue took from it.
struct QueuedErrors {
  size_t entries = 0;  // reports taken, of any kind
  size_t errors = 0;   // of them, errors (ICMP or local) with an errno
  int lastError = 0;   // the errno of the last of those
};

// Takes up to `most` reports without blocking, so that a socket that keeps
// receiving reports costs work in proportion to them and no more.
QueuedErrors takeQueuedErrors(int sockfd, size_t most);

// Whether the socket queues the ICMP reports it receives (IP_RECVERR, or
// IPV6_RECVERR on an IPv6 one). It then queues each before making it the
// socket's pending error too: a read that fails with the pending error
// meets a report the queue holds, or held and was taken from already.
bool queuesReports(int sockfd, bool ipv6);

// Whether `error` is one an ICMP report leaves pending on a UDP socket.
bool isReportedError(int error);

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_ERROR_QUEUE_H
