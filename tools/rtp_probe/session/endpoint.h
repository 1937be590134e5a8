// SPDX-License-Identifier: Apache-2.0
// ADDR:PORT as a user writes it: 127.0.0.1:5004, [::1]:5004, a scoped IPv6
// address as [fe80::a%2]:5004 or [fe80::a%eth0]:5004 (as the library names a
// link-local sender) or, where a name is looked up, localhost:5004.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_ENDPOINT_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_ENDPOINT_H

#include "wire/captured_frame.h"

#include <cstdint>
#include <optional>
#include <string>

namespace rtp_probe {

struct Endpoint {
  int family = 0;            // AF_INET or AF_INET6.
  uint8_t address[16] = {};  // Network byte order; IPv4 uses the first 4 bytes.
  uint16_t port = 0;         // Host byte order.
  // The interface index of a link-local IPv6 address (fe80::a%2), without
  // which it names no host; 0 when it has none.
  uint32_t scope = 0;
};

// Parses `text`, an address in numbers and a port. On failure returns nothing
// and says why in `problem`.
std::optional<Endpoint> parseEndpoint(const std::string& text, std::string* problem);

// Whether `text` is HOST:PORT, HOST an address in numbers or a well-formed
// host name, without looking the name up. Says why not in `problem`.
bool checkEndpointText(const std::string& text, std::string* problem);
// Whether the host of `text` is a name rather than an address.
bool namesHost(const std::string& text);

// HOST:PORT, where HOST may be a name: looked up (getaddrinfo), it gives its
// first address of `preferredFamily` (AF_INET or AF_INET6), else its first of
// the other family. Blocks while the name is looked up. On failure returns
// nothing and says why in `problem`, in one line.
std::optional<Endpoint> resolveEndpoint(const std::string& text, int preferredFamily,
                                        std::string* problem);

// The loopback address of a family, with `port`.
Endpoint loopbackEndpoint(int family, uint16_t port);
// The wildcard address of a family, with `port`.
Endpoint wildcardEndpoint(int family, uint16_t port);

// "127.0.0.1:5004" / "[::1]:5004" / "[fe80::a%2]:5004".
std::string formatEndpoint(const Endpoint& endpoint);

// The same family, address and scope, any port: a link-local address on
// another interface is another host.
bool sameHost(const Endpoint& a, const Endpoint& b);
bool sameEndpoint(const Endpoint& a, const Endpoint& b);
// An order of endpoints, for keys.
// The same address in the form captures and the statistics use.
FrameAddress frameAddressOf(const Endpoint& endpoint);
Endpoint endpointOf(const FrameAddress& address);

struct EndpointLess {
  bool operator()(const Endpoint& a, const Endpoint& b) const;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_ENDPOINT_H
