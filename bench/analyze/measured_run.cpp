// SPDX-License-Identifier: Apache-2.0
#include "analyze/measured_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

// Spawns one child, waits for it and turns the usage the kernel returns with its exit status into
// a RunCost. A child that cannot be spawned or waited for leaves the cost at its defaults, so
// exitedZero stays false. Each call truncates the output file, so its text must be read before the
// next run to the same path.
extern char** environ;

namespace quorin {
namespace bench {
namespace analyze {
namespace {

double secondsOf(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

}  // namespace

RunCost runMeasured(const std::vector<std::string>& argv, const std::string& outputPath) {
  RunCost cost;
  std::vector<std::string> words = argv;
  std::vector<char*> pointers;
  pointers.reserve(words.size() + 1);
  // The pointers refer into the strings of words, a writable copy of argv, so words must stay
  // unchanged until the spawn.
  for (std::string& word : words) pointers.push_back(&word[0]);
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return cost;
  int status = 0;
  rusage usage = {};
  // wait4 gives the usage for this child, whereas RUSAGE_CHILDREN would accumulate the children
  // waited for earlier.
  if (wait4(pid, &status, 0, &usage) != pid) return cost;
  cost.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cost.exitedZero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  cost.cpuSeconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
  cost.peakRssKiB = usage.ru_maxrss;
  return cost;
}

}  // namespace analyze
}  // namespace bench
}  // namespace quorin
