// SPDX-License-Identifier: Apache-2.0
// Counts the system calls of one thread of this process with the kernel's own
// system-call tracepoints (perf events), so the counted code runs unchanged:
// no wrapper around its calls, no tracer stopping it.
#ifndef QUORIN_BENCH_COMPARE_MEASURE_SYSCALL_COUNTER_H
#define QUORIN_BENCH_COMPARE_MEASURE_SYSCALL_COUNTER_H

#include <cstdint>
#include <string>
#include <vector>

namespace quorin {
namespace bench {
namespace compare {

struct SyscallCounts {
  uint64_t total = 0;
  uint64_t waits = 0;     // poll, ppoll, select, pselect6, epoll_wait, epoll_pwait
  uint64_t receives = 0;  // recvfrom (recv), recvmsg, recvmmsg
};

class SyscallCounter {
 public:
  // Opens the counters, stopped, on thread `tid` of this process. Needs the
  // trace file system (for the tracepoints' ids) and permission to count.
  explicit SyscallCounter(int tid);
  ~SyscallCounter();
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  bool available() const { return mProblem.empty(); }
  // Why the counters are unavailable; empty when they are available.
  const std::string& problem() const { return mProblem; }

  // Zeroes the counters and starts them.
  void start();
  void stop();
  // Valid after stop(); zeros when unavailable.
  SyscallCounts counts() const;

 private:
  struct Counter {
    int fd;
    enum Kind { kTotal, kWait, kReceive } kind;
  };

  void open(int tid, const std::string& event, Counter::Kind kind);

  std::vector<Counter> mCounters;
  std::string mProblem;
};

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_MEASURE_SYSCALL_COUNTER_H
