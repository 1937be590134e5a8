// SPDX-License-Identifier: Apache-2.0
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

bool run(const std::string& command, std::string* error) {
  if (system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  if (error) *error = "failed: " + command;
  return false;
}

std::string uniqueName() {
  static std::atomic<int> counter{0};
  return "swtest" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

}  // namespace

std::unique_ptr<ScopedNetns> ScopedNetns::create(const std::string& vethA, const std::string& vethB,
                                                 std::string* error) {
  const std::string name = uniqueName();
  if (!run("ip netns add " + name, error)) return nullptr;
  std::unique_ptr<ScopedNetns> netns(new ScopedNetns(name));
  const std::string in = "ip -n " + name + " ";
  const std::vector<std::string> steps = {
      in + "link set lo up",
      in + "link add " + vethA + " type veth peer name " + vethB,
      in + "addr add 192.0.2.1/24 dev " + vethA,
      in + "addr add 192.0.2.2/24 dev " + vethB,
      in + "link set " + vethA + " up",
      in + "link set " + vethB + " up",
  };
  for (const std::string& step : steps) {
    if (!run(step, error)) return nullptr;  // the destructor removes the namespace
  }
  return netns;
}

ScopedNetns::~ScopedNetns() { run("ip netns del " + mName, nullptr); }

bool ScopedNetns::setMtu(const std::string& device, int mtu) const {
  return run("ip -n " + mName + " link set " + device + " mtu " + std::to_string(mtu), nullptr);
}

bool ScopedNetns::addAddress(const std::string& device, const std::string& address) const {
  const bool v6 = address.find(':') != std::string::npos;
  return run("ip -n " + mName + " addr add " + address + " dev " + device + (v6 ? " nodad" : ""),
             nullptr);
}

bool ScopedNetns::runInside(const std::function<void()>& body) const {
  const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/var/run/netns/" + mName).c_str(), O_RDONLY | O_CLOEXEC);
  bool entered = home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (entered) {
    body();
    entered = setns(home, CLONE_NEWNET) == 0;
  }
  if (home >= 0) close(home);
  if (target >= 0) close(target);
  return entered;
}

}  // namespace test
}  // namespace quorin
