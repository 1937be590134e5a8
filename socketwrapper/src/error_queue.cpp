// SPDX-License-Identifier: Apache-2.0
#include "error_queue.h"

// <linux/errqueue.h> needs struct timespec declared first.
#include <time.h>

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quorin {
namespace sw {
namespace {

// An extended error with the offender's address, and room for a timestamp or
// packet information that the caller's own options may add to it.
constexpr size_t kReportControlSize =
    CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6)) + 128;

bool isErrorReport(const cmsghdr* header) {
  return (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_RECVERR) ||
         (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_RECVERR);
}

// The errno the report carries, or 0 for one that reports no error (a
// transmit timestamp, a zero-copy completion).
int errorOf(const msghdr& message) {
  for (const cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(header))) {
    if (!isErrorReport(header) || header->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
    sock_extended_err report;
    memcpy(&report, CMSG_DATA(header), sizeof(report));
    switch (report.ee_origin) {
      case SO_EE_ORIGIN_ICMP:
      case SO_EE_ORIGIN_ICMP6:
      case SO_EE_ORIGIN_LOCAL:
        return static_cast<int>(report.ee_errno);
      default:
        return 0;
    }
  }
  return 0;
}

bool optionOn(int sockfd, int level, int option) {
  int value = 0;
  socklen_t length = sizeof(value);
  return getsockopt(sockfd, level, option, &value, &length) == 0 && value != 0;
}

}  // namespace

bool queuesReports(int sockfd, bool ipv6) {
  // An IPv6 socket meets IPv4-mapped peers' reports through IP_RECVERR.
  return optionOn(sockfd, IPPROTO_IP, IP_RECVERR) ||
         (ipv6 && optionOn(sockfd, IPPROTO_IPV6, IPV6_RECVERR));
}

bool isReportedError(int error) {
  switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case ENONET:
    case EACCES:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

QueuedErrors takeQueuedErrors(int sockfd, size_t most) {
  QueuedErrors taken;
  // The report's copy of the offending datagram is of no use here.
  uint8_t payload[16];
  alignas(cmsghdr) unsigned char control[kReportControlSize];
  for (; taken.entries < most; ++taken.entries) {
    struct iovec vector = {payload, sizeof(payload)};
    struct msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (recvmsg(sockfd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    const int error = errorOf(message);
    if (error == 0) continue;
    ++taken.errors;
    taken.lastError = error;
  }
  return taken;
}

}  // namespace sw
}  // namespace quorin
