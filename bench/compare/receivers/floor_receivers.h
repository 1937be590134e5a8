// SPDX-License-Identifier: Apache-2.0
// The floor: the least a thread can do to hand datagrams to a callback. A
// plain blocking recv into one reused buffer, and recvmmsg in batches of 32.
#ifndef QUORIN_BENCH_COMPARE_RECEIVERS_FLOOR_RECEIVERS_H
#define QUORIN_BENCH_COMPARE_RECEIVERS_FLOOR_RECEIVERS_H

#include "compare/receivers/receiver.h"

#include <atomic>
#include <thread>

namespace quorin {
namespace bench {
namespace compare {

// Blocking loops stop on a flag that they test after every receive; stop()
// sends the socket one datagram to end the receive under way.
class FloorLoop : public Receiver {
 public:
  void start(int fd, DatagramSink* sink) override;
  void stop() override;

 protected:
  bool stopping() const { return mStopping.load(std::memory_order_relaxed); }

 private:
  virtual void run(int fd, DatagramSink* sink) = 0;

  std::atomic<bool> mStopping{false};
  int mFd = -1;
  std::thread mThread;
};

class PlainRecvLoop final : public FloorLoop {
 private:
  void run(int fd, DatagramSink* sink) override;
};

class RecvmmsgLoop final : public FloorLoop {
 private:
  void run(int fd, DatagramSink* sink) override;
};

// Sends one 1-byte datagram from a socket of its own to the address `fd` is
// bound to.
void pokeSocket(int fd);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_RECEIVERS_FLOOR_RECEIVERS_H
