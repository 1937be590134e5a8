// SPDX-License-Identifier: Apache-2.0
// A network namespace of the test's own whose loopback barely transmits, so
// that datagrams queue in the kernel and stay charged to the sending socket's
// send buffer (on the ordinary loopback they never are). Needs root and the
// `ip` and `tc` tools.
#ifndef QUORIN_TESTS_SUPPORT_THROTTLED_LOOPBACK_H
#define QUORIN_TESTS_SUPPORT_THROTTLED_LOOPBACK_H

#include <functional>
#include <string>

namespace quorin {
namespace test {

class ThrottledLoopback {
 public:
  // Runs `body` on a thread of its own inside a fresh network namespace whose
  // loopback is up and throttled to a few bits per second. Sockets that
  // `body` creates stay in that namespace after it returns and can be used
  // from any thread.
  explicit ThrottledLoopback(const std::function<void()>& body);
  // Drops what still waits in the loopback's queue. At a few bits per second
  // it would take days to leave, and until then its datagrams keep their
  // sockets, and the sockets the namespace, alive: every run of a test would
  // leave a namespace behind, and the port-unreachable reports it lets out
  // now and then hold the system's ICMP sockets, until no report leaves at
  // all from some CPUs.
  ~ThrottledLoopback();
  ThrottledLoopback(const ThrottledLoopback&) = delete;
  ThrottledLoopback& operator=(const ThrottledLoopback&) = delete;

  // "" once `body` has run, or why the namespace could not be made (then
  // `body` has not run and the caller should skip).
  const std::string& skipReason() const { return mWhy; }

 private:
  std::string mWhy;
  int mNamespace = -1;  // the namespace's descriptor, to enter it again at the end
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_THROTTLED_LOOPBACK_H
