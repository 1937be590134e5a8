// SPDX-License-Identifier: Apache-2.0
// Where a run's RTCP goes and comes from: a socket of its own on the port
// above RTP, or the RTP socket itself (RFC 5761) through the library. Sends
// may come from any thread.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_RTCP_TRANSPORT_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_RTCP_TRANSPORT_H

#include "session/endpoint.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace rtp_probe {

class RtcpTransport {
 public:
  // One datagram that arrived: its bytes, its sender's address where the
  // transport learns it, and its arrival on the wall clock.
  using Receiver = std::function<void(const uint8_t* data, size_t size,
                                      const std::optional<Endpoint>& from, int64_t arrivalNs)>;

  virtual ~RtcpTransport() = default;

  // Hands every datagram that arrives from now on to `receiver`, on a thread
  // that is not the caller's, until stop().
  virtual void start(Receiver receiver) = 0;
  // Returns once `receiver` runs no more.
  virtual void stop() = 0;

  // Sends one compound to `to`, or without it to the transport's own peer.
  // False when it did not leave.
  virtual bool send(const std::vector<uint8_t>& compound, const std::optional<Endpoint>& to) = 0;
  // Whether this is the RTP socket itself: connected to its peer, it tells no
  // datagram's `from`, and hands each RTCP datagram over only after the RTP
  // that arrived before it.
  virtual bool sharesRtpSocket() const = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_RTCP_TRANSPORT_H
