// SPDX-License-Identifier: Apache-2.0
#include "testkit/thread_probe.h"

#include "testkit/process_resources.h"
#include "testkit/text_scanner.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace quorin {
namespace testkit {
namespace {

constexpr auto kProbeInterval = std::chrono::microseconds(200);

std::string taskFile(pid_t tid, const char* name) {
  return "/proc/self/task/" + std::to_string(tid) + "/" + name;
}

// The state letter follows the parenthesised command name, which may itself
// hold blanks or parentheses.
char taskState(pid_t tid) {
  std::ifstream file(taskFile(tid, "stat"));
  std::string line;
  std::getline(file, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return '?';
  return line[close + 2];
}

// The number of the system call the thread is blocked in; "running" or -1
// when it is in none.
long blockedSyscall(pid_t tid) {
  std::ifstream file(taskFile(tid, "syscall"));
  std::string number;
  if (!(file >> number)) return -1;
  char* end = nullptr;
  const long call = std::strtol(number.c_str(), &end, 10);
  return end != number.c_str() ? call : -1;
}

bool isPoll(long call) {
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

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

std::set<pid_t> threadIds() {
  std::set<pid_t> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* entry = readdir(dir)) {
    pid_t id = 0;
    if (TextScanner(entry->d_name).decimal(&id).atEnd()) ids.insert(id);
  }
  closedir(dir);
  return ids;
}

int settledThreadCount() {
  std::thread([] {}).join();
  return threadCount();
}

bool sleepsInPoll(pid_t tid) { return taskState(tid) == 'S' && isPoll(blockedSyscall(tid)); }

bool waitUntilInPoll(pid_t tid, std::chrono::milliseconds timeout) {
  return probeUntil(timeout, [&] { return sleepsInPoll(tid); });
}

pid_t waitForNewThreadInPoll(const std::set<pid_t>& before, std::chrono::milliseconds timeout) {
  pid_t polling = 0;
  probeUntil(timeout, [&] {
    for (pid_t tid : threadIds()) {
      if (before.count(tid) == 0 && sleepsInPoll(tid)) {
        polling = tid;
        return true;
      }
    }
    return false;
  });
  return polling;
}

}  // namespace testkit
}  // namespace quorin
