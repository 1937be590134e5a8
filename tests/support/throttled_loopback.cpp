// SPDX-License-Identifier: Apache-2.0
#include "support/throttled_loopback.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace quorin {
namespace test {
namespace {

// Runs a tool to completion in the calling thread's namespaces; "" on success.
std::string runTool(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int rc = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return arguments[0] + ": " + strerror(rc);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return arguments[0] + " failed";
  return "";
}

std::string enterThrottledNamespace() {
  if (geteuid() != 0) return "needs root for a network namespace";
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  std::string why = runTool({"ip", "link", "set", "lo", "up"});
  if (!why.empty()) return why;
  // 8 bit/s with a bucket of one small packet: after the first datagram or
  // two, everything waits in the qdisc for the namespace's lifetime.
  return runTool({"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8bit", "burst", "1600",
                  "limit", "1000000"});
}

}  // namespace

ThrottledLoopback::ThrottledLoopback(const std::function<void()>& body) {
  // unshare moves only the calling thread, so a thread of its own keeps the
  // test's other threads in the ordinary namespace.
  std::thread inside([&] {
    mWhy = enterThrottledNamespace();
    if (!mWhy.empty()) return;
    mNamespace = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    body();
  });
  inside.join();
}

ThrottledLoopback::~ThrottledLoopback() {
  if (mNamespace < 0) return;
  std::thread inside([this] {
    if (setns(mNamespace, CLONE_NEWNET) == 0) {
      (void)runTool({"tc", "qdisc", "del", "dev", "lo", "root"});
    }
  });
  inside.join();
  close(mNamespace);
}

}  // namespace test
}  // namespace quorin
