// SPDX-License-Identifier: Apache-2.0
#include "session/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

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

struct HostPort {
  std::string host;
  std::string port;
  bool bracketed = false;  // [v6]:port
};

// Splits "[v6]:port" or "host:port" into host and port text.
bool splitHostPort(const std::string& text, HostPort* parts, std::string* problem) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) {
      *problem = "an IPv6 address is written [ADDR]:PORT";
      return false;
    }
    parts->host = text.substr(1, close - 1);
    parts->port = text.substr(close + 2);
    parts->bracketed = true;
    return true;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *problem = "expected ADDR:PORT";
    return false;
  }
  parts->host = text.substr(0, colon);
  parts->port = text.substr(colon + 1);
  if (parts->host.find(':') != std::string::npos) {
    *problem = "an IPv6 address is written [ADDR]:PORT";
    return false;
  }
  return true;
}

// Digits and dots only: meant as an IPv4 address, since no top-level domain is
// all digits. Looking "300.1.1.1" up as a name would only hide the typing error.
bool meantAsIpv4(const std::string& host) {
  for (char c : host) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return true;
}

// Letters, digits and hyphens in labels of 1..63 characters, at most 253 in
// all, a final dot allowed: what a resolver is asked for, and nothing that
// could read as an option or a path.
bool wellFormedName(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  size_t labelStart = 0;
  while (labelStart <= name.size()) {
    size_t labelEnd = name.find('.', labelStart);
    if (labelEnd == std::string::npos) labelEnd = name.size();
    const size_t length = labelEnd - labelStart;
    if (length == 0 || length > 63) return false;
    if (name[labelStart] == '-' || name[labelEnd - 1] == '-') return false;
    for (size_t i = labelStart; i < labelEnd; ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (!std::isalnum(c) && c != '-') return false;
    }
    labelStart = labelEnd + 1;
  }
  return true;
}

bool isName(const HostPort& parts) { return !parts.bracketed && !meantAsIpv4(parts.host); }

// After the '%' of a scoped IPv6 address: an interface index, or the name of
// an interface of this host.
bool parseScope(const std::string& text, uint32_t* scope, std::string* problem) {
  if (!text.empty() && text.size() <= 10 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    const unsigned long long value = std::stoull(text);
    if (value > 0 && value <= UINT32_MAX) {
      *scope = static_cast<uint32_t>(value);
      return true;
    }
  }
  if (!text.empty() && text.size() < IF_NAMESIZE) {
    *scope = if_nametoindex(text.c_str());
    if (*scope != 0) return true;
  }
  *problem = "scope '" + text + "' is neither an interface index nor an interface of this host";
  return false;
}

bool parseAddress(const HostPort& parts, Endpoint* endpoint, std::string* problem) {
  endpoint->family = parts.bracketed ? AF_INET6 : AF_INET;
  std::string host = parts.host;
  const size_t percent = host.find('%');
  if (parts.bracketed && percent != std::string::npos) {
    if (!parseScope(host.substr(percent + 1), &endpoint->scope, problem)) return false;
    host.resize(percent);
  }
  if (inet_pton(endpoint->family, host.c_str(), endpoint->address) == 1) return true;
  *problem = "address '" + parts.host + "' does not parse as " +
             (endpoint->family == AF_INET6 ? "IPv6" : "IPv4");
  return false;
}

// The first address of `preferredFamily` the name has, else its first of the
// other family.
bool lookUpName(const std::string& host, int preferredFamily, Endpoint* endpoint,
                std::string* problem) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    if (status == EAI_NONAME || status == EAI_NODATA) {
      *problem = "host name '" + host + "' is not known";
    } else {
      *problem = "host name '" + host + "' could not be looked up: " +
                 (status == EAI_SYSTEM ? strerror(errno) : gai_strerror(status));
    }
    return false;
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, freeaddrinfo);
  const addrinfo* chosen = nullptr;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (chosen == nullptr ||
        (entry->ai_family == preferredFamily && chosen->ai_family != preferredFamily)) {
      chosen = entry;
    }
  }
  if (chosen == nullptr) {
    *problem = "host name '" + host + "' has no IPv4 or IPv6 address";
    return false;
  }
  endpoint->family = chosen->ai_family;
  if (chosen->ai_family == AF_INET6) {
    sockaddr_in6 address;
    memcpy(&address, chosen->ai_addr, sizeof(address));
    memcpy(endpoint->address, &address.sin6_addr, sizeof(address.sin6_addr));
  } else {
    sockaddr_in address;
    memcpy(&address, chosen->ai_addr, sizeof(address));
    memcpy(endpoint->address, &address.sin_addr, sizeof(address.sin_addr));
  }
  return true;
}

}  // namespace

std::optional<Endpoint> parseEndpoint(const std::string& text, std::string* problem) {
  HostPort parts;
  Endpoint endpoint;
  if (!splitHostPort(text, &parts, problem)) return std::nullopt;
  if (!parseAddress(parts, &endpoint, problem)) return std::nullopt;
  if (!parsePort(parts.port, &endpoint.port, problem)) return std::nullopt;
  return endpoint;
}

bool checkEndpointText(const std::string& text, std::string* problem) {
  HostPort parts;
  if (!splitHostPort(text, &parts, problem)) return false;
  if (isName(parts)) {
    if (!wellFormedName(parts.host)) {
      *problem = "'" + parts.host + "' is neither an address nor a host name";
      return false;
    }
  } else {
    Endpoint ignored;
    if (!parseAddress(parts, &ignored, problem)) return false;
  }
  uint16_t port = 0;
  return parsePort(parts.port, &port, problem);
}

bool namesHost(const std::string& text) {
  HostPort parts;
  std::string ignored;
  return splitHostPort(text, &parts, &ignored) && isName(parts);
}

std::optional<Endpoint> resolveEndpoint(const std::string& text, int preferredFamily,
                                        std::string* problem) {
  HostPort parts;
  if (!checkEndpointText(text, problem) || !splitHostPort(text, &parts, problem)) {
    return std::nullopt;
  }
  if (!isName(parts)) return parseEndpoint(text, problem);
  Endpoint endpoint;
  if (!parsePort(parts.port, &endpoint.port, problem)) return std::nullopt;
  if (!lookUpName(parts.host, preferredFamily, &endpoint, problem)) return std::nullopt;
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
  if (endpoint.family == AF_INET6 && endpoint.scope != 0) {
    return "[" + std::string(text) + "%" + std::to_string(endpoint.scope) + "]:" + port;
  }
  if (endpoint.family == AF_INET6) return "[" + std::string(text) + "]:" + port;
  return std::string(text) + ":" + port;
}

bool sameHost(const Endpoint& a, const Endpoint& b) {
  return a.family == b.family && a.scope == b.scope &&
         memcmp(a.address, b.address, sizeof(a.address)) == 0;
}

bool sameEndpoint(const Endpoint& a, const Endpoint& b) {
  return sameHost(a, b) && a.port == b.port;
}

FrameAddress frameAddressOf(const Endpoint& endpoint) {
  FrameAddress address;
  address.version = endpoint.family == AF_INET6 ? 6 : 4;
  memcpy(address.address, endpoint.address, sizeof(address.address));
  address.port = endpoint.port;
  address.scope = endpoint.scope;
  return address;
}

Endpoint endpointOf(const FrameAddress& address) {
  Endpoint endpoint;
  endpoint.family = address.version == 6 ? AF_INET6 : AF_INET;
  memcpy(endpoint.address, address.address, sizeof(endpoint.address));
  endpoint.port = address.port;
  endpoint.scope = address.scope;
  return endpoint;
}

bool EndpointLess::operator()(const Endpoint& a, const Endpoint& b) const {
  if (a.family != b.family) return a.family < b.family;
  const int address = memcmp(a.address, b.address, sizeof(a.address));
  if (address != 0) return address < 0;
  if (a.scope != b.scope) return a.scope < b.scope;
  return a.port < b.port;
}

}  // namespace rtp_probe
