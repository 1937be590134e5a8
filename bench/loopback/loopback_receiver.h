// A receiving UDP socket on loopback with a large queue, for benchmarks: the
// socket a bench floods, drains or hands to the receiver under test.
//
// Everything stays on 127.0.0.1 / ::1. Not thread-safe: one thread per object.
#ifndef QUORIN_BENCH_LOOPBACK_LOOPBACK_RECEIVER_H
#define QUORIN_BENCH_LOOPBACK_LOOPBACK_RECEIVER_H

#include <cstddef>
#include <cstdint>

namespace quorin {
namespace bench {

// A UDP socket bound to the loopback address of `family` (AF_INET or AF_INET6)
// on an ephemeral port, blocking, with a receive buffer of at least
// `receiveBufferBytes` when the process may force it (root), else the largest
// the system allows. Closes the socket when destroyed unless released.
class LoopbackReceiver {
 public:
  LoopbackReceiver(int family, int receiveBufferBytes);
  ~LoopbackReceiver();
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

  int fd() const { return mFd; }
  int family() const { return mFamily; }
  uint16_t port() const { return mPort; }
  // Gives up ownership: the caller (for instance a SocketWrapper adopting the
  // socket) closes it. Returns the descriptor.
  int release();

  // Datagrams the kernel dropped on this socket because its queue was full,
  // since the socket was opened (-1 when the figure cannot be read).
  long drops() const;
  // Sends one datagram to `port` on the same loopback address. Returns what
  // sendto returns.
  long sendTo(uint16_t port, const void* data, size_t size) const;

 private:
  int mFd;
  int mFamily;
  uint16_t mPort;
};

}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_LOOPBACK_LOOPBACK_RECEIVER_H
