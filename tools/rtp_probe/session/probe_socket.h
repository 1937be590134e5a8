// Socket work the probe does around the library: the parameter record it
// hands over, the socket it binds itself for a receiver that must hear any
// sender, and the type of service read back from a socket.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_PROBE_SOCKET_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_PROBE_SOCKET_H

#include <SocketWrapper.h>

#include <sys/socket.h>

#include "cli/probe_options.h"
#include "session/endpoint.h"

#include <optional>
#include <string>

namespace rtp_probe {

// A record for a socket the library creates, binds to `local` and connects to
// `peer`, with the socket options the user asked for.
Sock_param createdSocketParam(const ProbeOptions& options, const Endpoint& local,
                              const Endpoint& peer);

// A record that hands the library `fd` to adopt. The library connects an
// adopted socket only when a later record changes the peer, so it stays
// unconnected and hears every sender.
Sock_param adoptedSocketParam(const ProbeOptions& options, int fd, const Endpoint& local);

// Conversions between an endpoint and a socket address.
socklen_t toSockaddr(const Endpoint& endpoint, sockaddr_storage* storage);
Endpoint endpointOf(const sockaddr_storage& address);

// A UDP socket bound to `local`, or -1 with the reason in `problem`.
int bindUdpSocket(const Endpoint& local, std::string* problem);

// The address a socket is bound to.
std::optional<Endpoint> localEndpointOf(int fd);

// IP_TOS (IPv4) or IPV6_TCLASS (IPv6) as the socket reports it.
std::optional<int> typeOfServiceOf(int fd, int family);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_PROBE_SOCKET_H
