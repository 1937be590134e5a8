// SPDX-License-Identifier: Apache-2.0
// The floor for stopping a receive thread: a thread blocked in poll on a
// socket and a pipe, stopped by a flag, one byte and a join, and nothing else.
#ifndef QUORIN_BENCH_COMPARE_SCENARIOS_BARE_POLL_THREAD_H
#define QUORIN_BENCH_COMPARE_SCENARIOS_BARE_POLL_THREAD_H

#include <atomic>
#include <thread>

namespace quorin {
namespace bench {
namespace compare {

class BarePollThread {
 public:
  // Starts the thread waiting on `fd` (borrowed) and a pipe of its own.
  explicit BarePollThread(int fd);
  ~BarePollThread();
  BarePollThread(const BarePollThread&) = delete;
  BarePollThread& operator=(const BarePollThread&) = delete;

  // The thread's kernel id, once it has started (0 before).
  int tid() const { return mTid.load(std::memory_order_acquire); }
  // Flag, byte, join. Call once.
  void stop();

 private:
  void run(int fd);

  std::atomic<bool> mStopping{false};
  std::atomic<int> mTid{0};
  int mReadPipe = -1;
  int mWritePipe = -1;
  std::thread mThread;
};

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_SCENARIOS_BARE_POLL_THREAD_H
