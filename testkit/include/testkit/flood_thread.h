// SPDX-License-Identifier: Apache-2.0
// A live flood: a FloodSender on a thread of its own, sending to a loopback
// port as fast as its socket takes datagrams until stopped.
#ifndef QUORIN_TESTKIT_FLOOD_THREAD_H
#define QUORIN_TESTKIT_FLOOD_THREAD_H

#include "testkit/address_family.h"
#include "testkit/flood_sender.h"
#include "testkit/udp_peer.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace quorin {
namespace testkit {

// The datagrams' sizes step through [smallest, largest] (one size when both
// are equal), so that a flood over a range mixes them from the start.
struct FloodSizes {
  size_t smallest;
  size_t largest;
};

class FloodThread {
 public:
  // From a socket of its own on the loopback address of `family`.
  FloodThread(Family family, uint16_t toPort, FloodSizes sizes);
  // From `from`'s socket, which must outlive the flood; the flood's thread
  // only sends from it.
  FloodThread(const UdpPeer& from, uint16_t toPort, FloodSizes sizes);
  ~FloodThread();
  FloodThread(const FloodThread&) = delete;
  FloodThread& operator=(const FloodThread&) = delete;

  // Datagrams the socket accepted so far.
  uint64_t sent() const { return mSent.load(std::memory_order_relaxed); }
  // Waits until at least `count` datagrams have gone out; false on timeout.
  bool waitUntilSent(uint64_t count,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

  // Ends the flood; returns how many datagrams the socket accepted.
  uint64_t stop();

 private:
  void start(FloodSizes sizes);

  FloodSender mSender;  // the flood's thread's alone once it runs
  std::atomic<bool> mStopping{false};
  std::atomic<uint64_t> mSent{0};
  std::thread mThread;
};

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_FLOOD_THREAD_H
