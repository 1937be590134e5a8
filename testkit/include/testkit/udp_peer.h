// SPDX-License-Identifier: Apache-2.0
// A UDP socket of a test's or a bench's own on the loopback address, bound to
// an ephemeral port: the far end of a SocketWrapper's stream, a sender of
// hand-made datagrams, a receiver with a queue to fill, or a socket for a
// wrapper to adopt. Everything stays on 127.0.0.1 / ::1.
#ifndef QUORIN_TESTKIT_UDP_PEER_H
#define QUORIN_TESTKIT_UDP_PEER_H

#include "testkit/address_family.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorin {
namespace testkit {

struct Datagram {
  std::vector<uint8_t> bytes;
  int trafficClass = -1;  // TOS / traffic class seen on arrival, when asked for.
};

class UdpPeer {
 public:
  // A blocking socket; with `recordTrafficClass` each datagram received tells
  // the TOS / traffic class it arrived with. Throws when the socket cannot be
  // made.
  explicit UdpPeer(Family family, bool recordTrafficClass = false);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  int fd() const { return mFd; }
  uint16_t port() const { return mPort; }
  Family family() const { return mFamily; }

  // One datagram, or nothing once `timeout` has passed.
  std::optional<Datagram> receive(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Sends to `port` on the loopback address. Returns what sendto returns.
  long sendTo(uint16_t port, const void* data, size_t size) const;
  long sendTo(uint16_t port, const std::vector<uint8_t>& bytes) const {
    return sendTo(port, bytes.data(), bytes.size());
  }
  // Throws when refused.
  void connectTo(uint16_t port);

  // Lets at least `bytes` of unread datagrams queue: beyond the system's
  // ceiling when the process may (root), else as far as that ceiling.
  void growReceiveBuffer(int bytes);

  // Datagrams the kernel dropped on this socket because its queue was full,
  // since the socket was opened; -1 when that cannot be read (or the socket
  // was released).
  long drops() const;

  // Gives up the descriptor, which its new owner (a SocketWrapper adopting
  // it, or a test closing it under its user) closes. Returns it.
  int release();

 private:
  int mFd;
  uint16_t mPort;
  Family mFamily;
};

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_UDP_PEER_H
