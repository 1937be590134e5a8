// SPDX-License-Identifier: Apache-2.0
#include "support/answering_cpu.h"

#include "support/socket_probe.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace quorin {
namespace test {
namespace {

// Loopback answers within microseconds; a CPU that has not answered in this
// long is not going to.
constexpr int kAnswerWaitMs = 100;

bool pinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof(one), &one) == 0;
}

// The CPUs in `allowed`, the one the thread runs on first.
std::vector<int> candidates(const cpu_set_t& allowed) {
  std::vector<int> cpus;
  const int current = sched_getcpu();
  if (current >= 0 && CPU_ISSET(current, &allowed)) cpus.push_back(current);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (cpu != current && CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  return cpus;
}

// Whether a datagram sent from the calling thread to a closed loopback port
// draws its port unreachable within a short wait.
bool portUnreachableArrives(Family family) {
  UdpPeer sender(family);
  sender.connectTo(recentlyFreePort(family));
  const char byte = 0;
  if (send(sender.fd(), &byte, 1, 0) != 1) return false;
  pollfd pending{sender.fd(), 0, 0};
  if (poll(&pending, 1, kAnswerWaitMs) != 1) return false;
  char ignored = 0;
  return recv(sender.fd(), &ignored, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
}

}  // namespace

AnsweringCpuPin::AnsweringCpuPin(Family family) {
  CPU_ZERO(&mOriginal);
  if (sched_getaffinity(0, sizeof(mOriginal), &mOriginal) != 0) {
    mSkipReason = "the thread's CPUs cannot be read";
    return;
  }
  for (const int cpu : candidates(mOriginal)) {
    if (pinTo(cpu) && portUnreachableArrives(family)) return;
  }
  (void)sched_setaffinity(0, sizeof(mOriginal), &mOriginal);
  mSkipReason = std::string("no CPU of this host sends a port unreachable over ") +
                familyName(family) + " loopback now";
}

AnsweringCpuPin::~AnsweringCpuPin() {
  if (mSkipReason.empty()) (void)sched_setaffinity(0, sizeof(mOriginal), &mOriginal);
}

}  // namespace test
}  // namespace quorin
