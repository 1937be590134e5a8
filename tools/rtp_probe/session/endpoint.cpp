// SPDX-License-Identifier: Apache-2.0
#include "session/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

namespace rtp_probe {
namespace {

bool parsePort(const std::string& text, uint16_t* port, std::string* problem) {
  if (text.empty() || text.size() > 5) {
    *problem = "port must be a number in 1..65535";
    return false;
  }
  unsigned long value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      *problem = "port must be a number in 1..65535";
      return false;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value < 1 || value > 65535) {
    *problem = "port " + text + " is outside 1..65535";
    return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

// Splits "[v6]:port" or "v4:port" into address and port text.
bool splitHostPort(const std::string& text, std::string* host, std::string* port, int* family,
                   std::string* problem) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) {
      *problem = "an IPv6 address is written [ADDR]:PORT";
      return false;
    }
    *host = text.substr(1, close - 1);
    *port = text.substr(close + 2);
    *family = AF_INET6;
    return true;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *problem = "expected ADDR:PORT";
    return false;
  }
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  if (host->find(':') != std::string::npos) {
    *problem = "an IPv6 address is written [ADDR]:PORT";
    return false;
  }
  *family = AF_INET;
  return true;
}

}  // namespace

std::optional<Endpoint> parseEndpoint(const std::string& text, std::string* problem) {
  std::string host;
  std::string port;
  Endpoint endpoint;
  if (!splitHostPort(text, &host, &port, &endpoint.family, problem)) return std::nullopt;
  if (inet_pton(endpoint.family, host.c_str(), endpoint.address) != 1) {
    *problem = "address '" + host + "' does not parse as " +
               (endpoint.family == AF_INET6 ? "IPv6" : "IPv4");
    return std::nullopt;
  }
  if (!parsePort(port, &endpoint.port, problem)) return std::nullopt;
  return endpoint;
}

Endpoint loopbackEndpoint(int family, uint16_t port) {
  Endpoint endpoint;
  endpoint.family = family;
  endpoint.port = port;
  if (family == AF_INET6) {
    memcpy(endpoint.address, &in6addr_loopback, sizeof(in6addr_loopback));
  } else {
    const in_addr_t loopback = htonl(INADDR_LOOPBACK);
    memcpy(endpoint.address, &loopback, sizeof(loopback));
  }
  return endpoint;
}

Endpoint wildcardEndpoint(int family, uint16_t port) {
  Endpoint endpoint;
  endpoint.family = family;
  endpoint.port = port;
  return endpoint;
}

std::string formatEndpoint(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = "?";
  inet_ntop(endpoint.family, endpoint.address, text, sizeof(text));
  const std::string port = std::to_string(endpoint.port);
  if (endpoint.family == AF_INET6) return "[" + std::string(text) + "]:" + port;
  return std::string(text) + ":" + port;
}

bool sameHost(const Endpoint& a, const Endpoint& b) {
  return a.family == b.family && memcmp(a.address, b.address, sizeof(a.address)) == 0;
}

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
  return sameHost(a, b) && a.port == b.port;
}

FrameAddress frameAddressOf(const Endpoint& endpoint) {
  FrameAddress address;
  address.version = endpoint.family == AF_INET6 ? 6 : 4;
  memcpy(address.address, endpoint.address, sizeof(address.address));
  address.port = endpoint.port;
  return address;
}

Endpoint endpointOf(const FrameAddress& address) {
  Endpoint endpoint;
  endpoint.family = address.version == 6 ? AF_INET6 : AF_INET;
  memcpy(endpoint.address, address.address, sizeof(endpoint.address));
  endpoint.port = address.port;
  return endpoint;
}

bool EndpointLess::operator()(const Endpoint& a, const Endpoint& b) const {
  if (a.family != b.family) return a.family < b.family;
  const int address = memcmp(a.address, b.address, sizeof(a.address));
  if (address != 0) return address < 0;
  return a.port < b.port;
}

}  // namespace rtp_probe
