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

// Runs `body` on a thread of its own inside a fresh network namespace whose
// loopback is up and throttled to a few bits per second. Sockets that `body`
// creates stay in that namespace after it returns and can be used from any
// thread. Returns "" once `body` has run, or why the namespace could not be
// made (then `body` has not run and the caller should skip).
std::string runInThrottledLoopback(const std::function<void()>& body);

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_THROTTLED_LOOPBACK_H
