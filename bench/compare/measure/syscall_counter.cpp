// SPDX-License-Identifier: Apache-2.0
#include "compare/measure/syscall_counter.h"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace quorin {
namespace bench {
namespace compare {
namespace {

const char* const kTraceRoots[] = {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"};

// The tracepoint's id ("raw_syscalls/sys_enter"), or -1.
long long tracepointId(const std::string& event) {
  for (const char* root : kTraceRoots) {
    std::ifstream file(std::string(root) + "/events/" + event + "/id");
    long long id = -1;
    if (file >> id) return id;
  }
  return -1;
}

int openTracepointCounter(long long id, int tid) {
  perf_event_attr attr;
  memset(&attr, 0, sizeof(attr));
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof(attr);
  attr.config = static_cast<uint64_t>(id);
  attr.disabled = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

}  // namespace

SyscallCounter::SyscallCounter(int tid) {
  open(tid, "raw_syscalls/sys_enter", Counter::kTotal);
  for (const char* name : {"poll", "ppoll", "select", "pselect6", "epoll_wait", "epoll_pwait"}) {
    open(tid, std::string("syscalls/sys_enter_") + name, Counter::kWait);
  }
  for (const char* name : {"recvfrom", "recvmsg", "recvmmsg"}) {
    open(tid, std::string("syscalls/sys_enter_") + name, Counter::kReceive);
  }
}

SyscallCounter::~SyscallCounter() {
  for (const Counter& counter : mCounters) close(counter.fd);
}

void SyscallCounter::open(int tid, const std::string& event, Counter::Kind kind) {
  if (!mProblem.empty()) return;
  const long long id = tracepointId(event);
  if (id < 0) {
    mProblem = "no tracepoint " + event + " (trace file system not mounted?)";
    return;
  }
  const int fd = openTracepointCounter(id, tid);
  if (fd < 0) {
    mProblem = "perf_event_open(" + event + "): " + strerror(errno);
    return;
  }
  mCounters.push_back(Counter{fd, kind});
}

void SyscallCounter::start() {
  if (!available()) return;
  for (const Counter& counter : mCounters) ioctl(counter.fd, PERF_EVENT_IOC_RESET, 0);
  for (const Counter& counter : mCounters) ioctl(counter.fd, PERF_EVENT_IOC_ENABLE, 0);
}

void SyscallCounter::stop() {
  if (!available()) return;
  for (const Counter& counter : mCounters) ioctl(counter.fd, PERF_EVENT_IOC_DISABLE, 0);
}

SyscallCounts SyscallCounter::counts() const {
  SyscallCounts counts;
  if (!available()) return counts;
  for (const Counter& counter : mCounters) {
    uint64_t value = 0;
    if (read(counter.fd, &value, sizeof(value)) != sizeof(value)) continue;
    switch (counter.kind) {
      case Counter::kTotal:
        counts.total += value;
        break;
      case Counter::kWait:
        counts.waits += value;
        break;
      case Counter::kReceive:
        counts.receives += value;
        break;
    }
  }
  return counts;
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
