// SPDX-License-Identifier: Apache-2.0
// Socket work the probe does beside the library: socket addresses, the
// socket it binds itself for a receiver that must hear any sender, and the
// type of service read back from a socket.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_PROBE_SOCKET_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_PROBE_SOCKET_H

#include <sys/socket.h>

#include "session/endpoint.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtp_probe {

// Conversions between an endpoint and a socket address.
socklen_t toSockaddr(const Endpoint& endpoint, sockaddr_storage* storage);
Endpoint endpointOf(const sockaddr_storage& address);

// A UDP socket bound to `local`, or -1 with the reason in `problem`.
int bindUdpSocket(const Endpoint& local, std::string* problem);

// A UDP socket that shares `local` with others (SO_REUSEPORT) and, with
// `peer`, is connected to it, so that the kernel hands it that peer's
// datagrams ahead of the unconnected one beside it. -1 with the reason in
// `problem` on failure.
int bindSharedUdpSocket(const Endpoint& local, const std::optional<Endpoint>& peer,
                        std::string* problem);

// Sends `bytes` to `to` as one datagram; true when all of it left.
bool sendDatagram(int fd, const std::vector<uint8_t>& bytes, const Endpoint& to);

// The address a socket is bound to.
std::optional<Endpoint> localEndpointOf(int fd);

// IP_TOS (IPv4) or IPV6_TCLASS (IPv6) as the socket reports it.
std::optional<int> typeOfServiceOf(int fd, int family);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_PROBE_SOCKET_H
