// SPDX-License-Identifier: Apache-2.0
// Tests that need a port unreachable back from loopback. A host can leave a
// CPU unable to send ICMP for a long while: its per-CPU ICMP socket's send
// buffer held by reports queued in some other namespace. Loopback answers on
// the CPU that sent, so a datagram sent from such a CPU draws no report and
// the test would wait in vain. The pin keeps the calling thread, and every
// thread or process it starts, on a CPU that answered a moment ago.
#ifndef QUORIN_TESTS_SUPPORT_ANSWERING_CPU_H
#define QUORIN_TESTS_SUPPORT_ANSWERING_CPU_H

#include "support/udp_peer.h"

#include <sched.h>

#include <string>

namespace quorin {
namespace test {

class AnsweringCpuPin {
 public:
  // Tries the CPUs the thread may run on, the current one first.
  explicit AnsweringCpuPin(Family family);
  // Gives the thread back the CPUs it had.
  ~AnsweringCpuPin();
  AnsweringCpuPin(const AnsweringCpuPin&) = delete;
  AnsweringCpuPin& operator=(const AnsweringCpuPin&) = delete;

  // Why no CPU answered, for the test to skip with; "" once pinned.
  const std::string& skipReason() const { return mSkipReason; }

 private:
  cpu_set_t mOriginal;  // given back unless the pin failed, which gave it back at once
  std::string mSkipReason;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_ANSWERING_CPU_H
