// A live flood: a sender thread that sends datagrams of one size to a
// loopback port as fast as it can until stopped.
#ifndef QUORIN_BENCH_LOOPBACK_FLOOD_THREAD_H
#define QUORIN_BENCH_LOOPBACK_FLOOD_THREAD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace quorin {
namespace bench {

class FloodThread {
 public:
  // Starts flooding port `port` of the loopback address of `family`.
  FloodThread(int family, uint16_t port, size_t size);
  ~FloodThread();
  FloodThread(const FloodThread&) = delete;
  FloodThread& operator=(const FloodThread&) = delete;

  // Ends the flood; returns how many datagrams the socket accepted.
  uint64_t stop();

 private:
  std::atomic<bool> mStopping{false};
  std::atomic<uint64_t> mSent{0};
  std::thread mThread;
};

}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_LOOPBACK_FLOOD_THREAD_H
