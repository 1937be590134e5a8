// SPDX-License-Identifier: Apache-2.0
#include "session/rtcp_channel.h"

#include "session/rtcp_socket.h"

namespace rtp_probe {
namespace {

Endpoint portAbove(Endpoint endpoint) {
  ++endpoint.port;  // The options refuse port 65535 where RTCP needs the one above.
  return endpoint;
}

}  // namespace

std::optional<RtcpChannel> openRtcpChannel(const RtcpChannelSettings& settings,
                                           SocketWrapper& wrapper, const Endpoint& localRtp,
                                           bool anyLocalPort,
                                           const std::optional<Endpoint>& peerRtp,
                                           std::string* problem) {
  RtcpChannel channel;
  if (settings.muxed) {
    Sock_param inForce;
    wrapper.getParam(&inForce);
    // Without a peer the library adopted an unconnected socket of the probe's.
    auto muxed = std::make_unique<MuxedRtcp>(wrapper, inForce.sockfd, peerRtp.has_value());
    channel.muxed = muxed.get();
    channel.transport = std::move(muxed);
    return channel;
  }
  Endpoint local = localRtp;
  local.port = anyLocalPort ? 0 : static_cast<uint16_t>(localRtp.port + 1);
  std::optional<Endpoint> peer;
  if (peerRtp) peer = portAbove(*peerRtp);
  const int typeOfService = static_cast<int>(settings.dscp << 2);
  channel.transport = RtcpSocket::open(local, peer, typeOfService, problem);
  if (!channel.transport) return std::nullopt;
  return channel;
}

}  // namespace rtp_probe
