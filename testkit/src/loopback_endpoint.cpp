// SPDX-License-Identifier: Apache-2.0
#include "testkit/loopback_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <stdexcept>

namespace quorin {
namespace testkit {
namespace {

constexpr uint8_t kLoopbackNet = 127;
constexpr size_t kMappedPrefixBytes = 12;

const sockaddr_in& asV4(const sockaddr_storage& address) {
  return *reinterpret_cast<const sockaddr_in*>(&address);
}

const sockaddr_in6& asV6(const sockaddr_storage& address) {
  return *reinterpret_cast<const sockaddr_in6*>(&address);
}

uint16_t parsePort(const std::string& text, const std::string& whole) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("not a port in \"" + whole + "\"");
  }
  const unsigned long value = std::stoul(text);
  if (value > UINT16_MAX) throw std::invalid_argument("port above 65535 in \"" + whole + "\"");
  return static_cast<uint16_t>(value);
}

}  // namespace

bool isMappedV4(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&asV6(address).sin6_addr);
}

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return (ntohl(asV4(address).sin_addr.s_addr) >> 24) == kLoopbackNet;
  }
  if (address.ss_family != AF_INET6) return false;
  const in6_addr& v6 = asV6(address).sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[kMappedPrefixBytes] == kLoopbackNet;
}

SocketAddress loopbackAddress(const RelayEndpoint& endpoint) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (inet_pton(AF_INET, endpoint.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint.port);
    address.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, endpoint.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    address.length = sizeof(sockaddr_in6);
  } else {
    throw std::invalid_argument("\"" + endpoint.host + "\" is not a numeric address");
  }
  if (!isLoopback(address.storage)) {
    throw std::invalid_argument("\"" + endpoint.host + "\" is not a loopback address");
  }
  return address;
}

RelayEndpoint parseEndpoint(const std::string& text) {
  RelayEndpoint endpoint;
  size_t colon = std::string::npos;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw std::invalid_argument("expected [ADDRESS]:PORT, got \"" + text + "\"");
    }
    endpoint.host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
      throw std::invalid_argument("expected ADDRESS:PORT or [ADDRESS]:PORT, got \"" + text + "\"");
    }
    endpoint.host = text.substr(0, colon);
  }
  endpoint.port = parsePort(text.substr(colon + 1), text);
  return endpoint;
}

std::string formatEndpoint(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &asV4(address).sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(portOf(address));
  }
  if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &asV6(address).sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + std::to_string(portOf(address));
  }
  return "?";
}

uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(asV4(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(asV6(address).sin6_port);
  return 0;
}

}  // namespace testkit
}  // namespace quorin
