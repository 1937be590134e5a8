// Sends datagrams from a UdpPeer as fast as the socket takes them, on a thread
// of its own, until destroyed. Sizes cycle through 1..1500 bytes.
#ifndef QUORIN_TESTS_SUPPORT_FLOOD_SENDER_H
#define QUORIN_TESTS_SUPPORT_FLOOD_SENDER_H

#include "support/udp_peer.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace quorin {
namespace test {

class FloodSender {
 public:
  // `from` must outlive the flood; only its sendTo is used, from the flood's thread.
  FloodSender(UdpPeer& from, uint16_t toPort);
  ~FloodSender();
  FloodSender(const FloodSender&) = delete;
  FloodSender& operator=(const FloodSender&) = delete;

  // Datagrams the socket accepted so far.
  uint64_t sent() const { return mSent.load(std::memory_order_relaxed); }
  // Blocks until at least `count` datagrams have gone out (or 5 s passed).
  bool waitUntilSent(uint64_t count) const;

 private:
  void run(UdpPeer& from, uint16_t toPort);

  std::atomic<bool> mRunning{true};
  std::atomic<uint64_t> mSent{0};
  std::thread mThread;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_FLOOD_SENDER_H
