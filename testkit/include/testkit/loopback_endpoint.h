// SPDX-License-Identifier: Apache-2.0
// The addresses the test relay may bind to and send to: numeric loopback
// addresses only (127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104), never looked up
// by name, so that no plan or typing slip can send a datagram off the machine.
#ifndef QUORIN_TESTKIT_LOOPBACK_ENDPOINT_H
#define QUORIN_TESTKIT_LOOPBACK_ENDPOINT_H

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace quorin {
namespace testkit {

struct RelayEndpoint {
  std::string host = "127.0.0.1";  // numeric: "127.0.0.1", "::1", "::ffff:127.0.0.1"
  uint16_t port = 0;
};

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Whether the address is on loopback, an IPv4-mapped IPv6 one included.
bool isLoopback(const sockaddr_storage& address);
// Whether it is an IPv6 address carrying an IPv4 one (::ffff:a.b.c.d).
bool isMappedV4(const sockaddr_storage& address);

// The address of `endpoint`; throws std::invalid_argument naming the text when
// the host is not a numeric loopback address.
SocketAddress loopbackAddress(const RelayEndpoint& endpoint);

// "127.0.0.1:5004" or "[::1]:5004" (brackets required around IPv6); throws
// std::invalid_argument on a malformed text or a port above 65535. The host
// is checked by loopbackAddress, not here.
RelayEndpoint parseEndpoint(const std::string& text);

// The same two forms, from an address.
std::string formatEndpoint(const sockaddr_storage& address);
uint16_t portOf(const sockaddr_storage& address);

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_LOOPBACK_ENDPOINT_H
