#include "support/thread_probe.h"

#include <dirent.h>
#include <sys/syscall.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace quorin {
namespace test {
namespace {

constexpr auto kProbeInterval = std::chrono::milliseconds(1);

// /proc/<tid>/syscall starts with the number of the call the thread is
// blocked in ("running" or -1 when it is not in one).
bool inPoll(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  if (!(file >> number)) return false;
  const long call = std::strtol(number.c_str(), nullptr, 10);
#ifdef SYS_poll
  if (call == SYS_poll) return true;
#endif
  return call == SYS_ppoll;
}

template <typename Found>
bool probeUntil(std::chrono::milliseconds timeout, Found found) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (found()) return true;
    std::this_thread::sleep_for(kProbeInterval);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace

std::set<pid_t> threadIds() {
  std::set<pid_t> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  closedir(dir);
  return ids;
}

int settledThreadCount() {
  std::thread([] {}).join();
  return static_cast<int>(threadIds().size());
}

pid_t waitForNewThreadInPoll(const std::set<pid_t>& before, std::chrono::milliseconds timeout) {
  pid_t polling = 0;
  probeUntil(timeout, [&] {
    for (pid_t tid : threadIds()) {
      if (before.count(tid) == 0 && inPoll(tid)) {
        polling = tid;
        return true;
      }
    }
    return false;
  });
  return polling;
}

bool waitUntilInPoll(pid_t tid, std::chrono::milliseconds timeout) {
  return probeUntil(timeout, [&] { return inPoll(tid); });
}

}  // namespace test
}  // namespace quorin
