// A sender of RTP-shaped datagrams on loopback, for benchmarks: as fast as the
// socket takes them, or until a receiver's queue is full.
//
// Typical use:
//   quorin::bench::LoopbackReceiver receiver(AF_INET, 8 << 20);
//   quorin::bench::UdpFlood flood(AF_INET, receiver.port());
//   size_t queued = flood.fillQueue(receiver, 4000, 1200);
//   ... receive `queued` datagrams from receiver.fd() ...
//
// Everything stays on 127.0.0.1 / ::1. Not thread-safe: one thread per object.
#ifndef QUORIN_BENCH_LOOPBACK_UDP_FLOOD_H
#define QUORIN_BENCH_LOOPBACK_UDP_FLOOD_H

#include "loopback/loopback_receiver.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin {
namespace bench {

// A UDP sender on loopback connected to `port` on the loopback address of
// `family`. Every datagram carries an RTP-like header: byte 0 = 0x80, byte 1 =
// 96, bytes 2-3 = sequence number (most significant first, counting up from 0
// across calls), the rest filled with a fixed pattern.
class UdpFlood {
 public:
  UdpFlood(int family, uint16_t port);
  ~UdpFlood();
  UdpFlood(const UdpFlood&) = delete;
  UdpFlood& operator=(const UdpFlood&) = delete;

  // Sends `count` datagrams of `size` bytes (size <= 65507). Returns how many
  // the socket accepted.
  size_t send(size_t count, size_t size);

  // Sends up to `count` datagrams of `size` bytes to `receiver` and stops at
  // the first one its full queue dropped. Returns how many are now queued in
  // `receiver` from this call (exact: sent minus drops). Call it while nothing
  // reads the receiver, or the figure only bounds what is queued from above.
  size_t fillQueue(const LoopbackReceiver& receiver, size_t count, size_t size);

  // The port the sender is bound to, for a receiver that connects back to it.
  uint16_t localPort() const;

  // The sequence number the next datagram will carry.
  uint16_t nextSequence() const { return mSequence; }

 private:
  int mFd;
  uint16_t mSequence;
  std::vector<uint8_t> mPayload;

  bool sendOne(size_t size);
};

}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_LOOPBACK_UDP_FLOOD_H
