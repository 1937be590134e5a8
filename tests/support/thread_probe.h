// Looks at the process's threads through /proc, so a test can act once the
// receive thread is really blocked in its wait instead of sleeping and hoping.
#ifndef QUORIN_TESTS_SUPPORT_THREAD_PROBE_H
#define QUORIN_TESTS_SUPPORT_THREAD_PROBE_H

#include <sys/types.h>

#include <chrono>
#include <set>

namespace quorin {
namespace test {

// Ids of the process's threads right now.
std::set<pid_t> threadIds();

// Number of the process's threads once any helper thread that the runtime
// starts with the first thread creation (ThreadSanitizer has one) is up.
int settledThreadCount();

// Waits until a thread that is not in `before` sits in a poll system call and
// returns its id; 0 when none did within `timeout`.
pid_t waitForNewThreadInPoll(const std::set<pid_t>& before,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Waits until thread `tid` sits in a poll system call. False on timeout.
bool waitUntilInPoll(pid_t tid,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_THREAD_PROBE_H
