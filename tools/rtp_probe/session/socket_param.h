// SPDX-License-Identifier: Apache-2.0
// The parameter records the probe hands the library, with the socket options
// of the run's settings: for a socket the library creates, and for one the
// probe bound itself and hands over.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_SOCKET_PARAM_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_SOCKET_PARAM_H

#include <SocketWrapper.h>

#include "session/endpoint.h"
#include "session/socket_settings.h"

namespace rtp_probe {

// A record for a socket the library creates, binds to `local` and connects to
// `peer`.
Sock_param createdSocketParam(const SocketSettings& settings, const Endpoint& local,
                              const Endpoint& peer);

// A record that hands the library `fd` to adopt. The library connects an
// adopted socket only when a later record changes the peer, so it stays
// unconnected and hears every sender.
Sock_param adoptedSocketParam(const SocketSettings& settings, int fd, const Endpoint& local);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_SOCKET_PARAM_H
