// SPDX-License-Identifier: Apache-2.0
#include "session/probe_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rtp_probe {

socklen_t toSockaddr(const Endpoint& endpoint, sockaddr_storage* storage) {
  memset(storage, 0, sizeof(*storage));
  if (endpoint.family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    memcpy(&v6->sin6_addr, endpoint.address, sizeof(v6->sin6_addr));
    v6->sin6_scope_id = endpoint.scope;
    return sizeof(*v6);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(endpoint.port);
  memcpy(&v4->sin_addr, endpoint.address, sizeof(v4->sin_addr));
  return sizeof(*v4);
}

bool sendDatagram(int fd, const std::vector<uint8_t>& bytes, const Endpoint& to) {
  sockaddr_storage address;
  const socklen_t length = toSockaddr(to, &address);
  return sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                length) == static_cast<ssize_t>(bytes.size());
}

Endpoint endpointOf(const sockaddr_storage& address) {
  Endpoint endpoint;
  endpoint.family = address.ss_family;
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    memcpy(endpoint.address, &v6->sin6_addr, sizeof(v6->sin6_addr));
    endpoint.port = ntohs(v6->sin6_port);
    endpoint.scope = v6->sin6_scope_id;
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    memcpy(endpoint.address, &v4->sin_addr, sizeof(v4->sin_addr));
    endpoint.port = ntohs(v4->sin_port);
  }
  return endpoint;
}

int bindUdpSocket(const Endpoint& local, std::string* problem) {
  const int fd = socket(local.family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    *problem = std::string("socket: ") + strerror(errno);
    return -1;
  }
  sockaddr_storage address;
  const socklen_t length = toSockaddr(local, &address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    *problem = "bind " + formatEndpoint(local) + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

int bindSharedUdpSocket(const Endpoint& local, const std::optional<Endpoint>& peer,
                        std::string* problem) {
  const int fd = socket(local.family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    *problem = std::string("socket: ") + strerror(errno);
    return -1;
  }
  const int on = 1;
  sockaddr_storage address;
  const socklen_t length = toSockaddr(local, &address);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    *problem = "bind " + formatEndpoint(local) + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  if (peer) {
    sockaddr_storage to;
    const socklen_t toLength = toSockaddr(*peer, &to);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), toLength) != 0) {
      *problem = "connect " + formatEndpoint(*peer) + ": " + strerror(errno);
      close(fd);
      return -1;
    }
  }
  return fd;
}

std::optional<Endpoint> localEndpointOf(int fd) {
  sockaddr_storage address;
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return endpointOf(address);
}

std::optional<int> typeOfServiceOf(int fd, int family) {
  int value = 0;
  socklen_t length = sizeof(value);
  const int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int option = family == AF_INET6 ? IPV6_TCLASS : IP_TOS;
  if (getsockopt(fd, level, option, &value, &length) != 0) return std::nullopt;
  return value;
}

}  // namespace rtp_probe
