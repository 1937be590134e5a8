#include "compare_measure.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quorin {
namespace bench {
namespace compare {
namespace {

int64_t clockNs(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t timevalNs(const struct timeval& value) {
  return static_cast<int64_t>(value.tv_sec) * 1000000000 + value.tv_usec * 1000;
}

std::string taskFile(int tid, const char* name) {
  return "/proc/self/task/" + std::to_string(tid) + "/" + name;
}

// The state letter follows the parenthesised command name, which may itself
// hold blanks or parentheses.
char taskState(int tid) {
  std::ifstream file(taskFile(tid, "stat"));
  std::string line;
  std::getline(file, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

long currentSyscall(int tid) {
  std::ifstream file(taskFile(tid, "syscall"));
  long number = -1;
  file >> number;
  return number;
}

}  // namespace

bool sleepsInPoll(int tid) {
  if (taskState(tid) != 'S') return false;
  const long number = currentSyscall(tid);
  return number == SYS_poll || number == SYS_ppoll;
}

int64_t monotonicNs() { return clockNs(CLOCK_MONOTONIC); }

int64_t threadCpuNs() { return clockNs(CLOCK_THREAD_CPUTIME_ID); }

int64_t processCpuNs() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return timevalNs(usage.ru_utime) + timevalNs(usage.ru_stime);
}

int currentTid() { return static_cast<int>(syscall(SYS_gettid)); }

bool waitUntilBlockedInPoll(int tid, int64_t timeoutNs) {
  const int64_t deadline = monotonicNs() + timeoutNs;
  while (monotonicNs() < deadline) {
    if (sleepsInPoll(tid)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  Spread spread;
  const size_t middle = values.size() / 2;
  spread.median =
      values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  spread.min = values.front();
  spread.max = values.back();
  return spread;
}

double percentileOf(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(fraction * static_cast<double>(values.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return values[std::min(index, values.size() - 1)];
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
