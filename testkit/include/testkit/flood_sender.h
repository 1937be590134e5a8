// SPDX-License-Identifier: Apache-2.0
// Loopback UDP traffic as fast as a socket takes it, in RTP's shape: byte 0 is
// 0x80, byte 1 is 96, bytes 2-3 carry a sequence number (most significant
// first, counting up from 0 across calls, in datagrams of 4 bytes or more),
// the rest a fixed pattern.
//
//   UdpPeer receiver(Family::kV4);
//   receiver.growReceiveBuffer(8 << 20);
//   FloodSender flood(Family::kV4, receiver.port());
//   size_t queued = flood.fillQueue(receiver, 4000, 1200);
//
// Not thread-safe: one thread per object (FloodThread runs one on a thread of
// its own).
#ifndef QUORIN_TESTKIT_FLOOD_SENDER_H
#define QUORIN_TESTKIT_FLOOD_SENDER_H

#include "testkit/address_family.h"
#include "testkit/udp_peer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorin {
namespace testkit {

class FloodSender {
 public:
  // From a socket of its own on the loopback address of `family`, connected
  // to `toPort` there.
  FloodSender(Family family, uint16_t toPort);
  // From `from`'s socket, which must outlive the sender: the peer a
  // SocketWrapper is connected to, whose datagrams alone its socket accepts.
  FloodSender(const UdpPeer& from, uint16_t toPort);
  FloodSender(const FloodSender&) = delete;
  FloodSender& operator=(const FloodSender&) = delete;

  // Sends `count` datagrams of `size` bytes (at most 65507) and stops at the
  // first one the socket refuses. Returns how many it accepted.
  size_t send(size_t count, size_t size);

  // Sends up to `count` datagrams of `size` bytes to `receiver` and stops at
  // the first one its full queue dropped. Returns how many are now queued in
  // `receiver` from this call (exact: sent minus drops). Call it while nothing
  // reads the receiver, or the figure only bounds what is queued from above.
  size_t fillQueue(const UdpPeer& receiver, size_t count, size_t size);

  // The port the datagrams come from, for a receiver that connects back.
  uint16_t localPort() const { return mFrom.port(); }

  // The sequence number the next datagram will carry.
  uint16_t nextSequence() const { return mSequence; }

 private:
  bool sendOne(size_t size);

  std::unique_ptr<UdpPeer> mOwnSocket;
  const UdpPeer& mFrom;
  const uint16_t mToPort;
  uint16_t mSequence = 0;
  std::vector<uint8_t> mPayload;
};

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_FLOOD_SENDER_H
