// SPDX-License-Identifier: Apache-2.0
#ifndef QUORIN_SOCKETWRAPPER_SOCKET_ADDRESS_H
#define QUORIN_SOCKETWRAPPER_SOCKET_ADDRESS_H

#include <sys/socket.h>

#include <cstdint>

namespace quorin {
namespace sw {

// Fills the zeroed `storage` with the address of `protocolVersion` (0: IPv4
// from the first 4 bytes of `ip`, 1: IPv6 from all 16) and `port` in host
// order. Returns the length to hand to the system, or 0 for any other version.
socklen_t buildSocketAddress(int32_t protocolVersion, const uint8_t (&ip)[16], uint16_t port,
                             sockaddr_storage* storage);

// The socket family for a protocol version, or -1.
int familyOf(int32_t protocolVersion);

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_SOCKET_ADDRESS_H
