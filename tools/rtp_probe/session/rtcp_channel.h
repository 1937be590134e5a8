// SPDX-License-Identifier: Apache-2.0
// The transport a run's RTCP session takes, as the options ask: the RTP
// socket itself with --rtcp-mux, else a socket of the probe's own on the port
// above the RTP port, sending to the port above the peer's.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_RTCP_CHANNEL_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_RTCP_CHANNEL_H

#include <SocketWrapper.h>

#include "session/muxed_rtcp.h"
#include "session/rtcp_transport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace rtp_probe {

// What the options ask of the transport.
struct RtcpChannelSettings {
  bool muxed = false;  // On the RTP socket, else on a socket of its own.
  uint32_t dscp = 0;   // Marks the socket of its own as the RTP socket is marked.
};

struct RtcpChannel {
  std::unique_ptr<RtcpTransport> transport;
  MuxedRtcp* muxed = nullptr;  // The transport, when it is the RTP socket.
};

// `localRtp`: the RTP socket's address; with `anyLocalPort` the RTCP socket
// takes any free port instead of the one above it. Nothing, with the reason
// in `problem`, when the socket cannot be had.
std::optional<RtcpChannel> openRtcpChannel(const RtcpChannelSettings& settings,
                                           SocketWrapper& wrapper, const Endpoint& localRtp,
                                           bool anyLocalPort,
                                           const std::optional<Endpoint>& peerRtp,
                                           std::string* problem);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_RTCP_CHANNEL_H
