// SPDX-License-Identifier: Apache-2.0
#include "testkit/loopback_record.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quorin {
namespace testkit {
namespace {

uint16_t portOf(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  if (storage.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

}  // namespace

void setLoopbackAddress(uint8_t (&ip)[16], Family family) {
  memset(ip, 0, sizeof(ip));
  if (family == Family::kV6) {
    memcpy(ip, &in6addr_loopback, sizeof(in6addr_loopback));
  } else {
    const in_addr_t v4 = htonl(INADDR_LOOPBACK);
    memcpy(ip, &v4, sizeof(v4));
  }
}

Sock_param loopbackRecord(Family family, uint16_t peerPort, uint16_t localPort) {
  Sock_param param;
  memset(&param, 0, sizeof(param));
  param.protocol_version = family == Family::kV6 ? 1 : 0;
  param.sockfd = -1;
  param.isBlock = true;
  setLoopbackAddress(param.local_ip, family);
  param.local_port = localPort;
  setLoopbackAddress(param.peer_ip, family);
  param.peer_port = peerPort;
  return param;
}

uint16_t localPortOf(int fd) {
  sockaddr_storage storage;
  socklen_t length = sizeof(storage);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  return portOf(storage);
}

uint16_t peerPortOf(int fd) {
  sockaddr_storage storage;
  socklen_t length = sizeof(storage);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
  return portOf(storage);
}

}  // namespace testkit
}  // namespace quorin
