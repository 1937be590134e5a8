// SPDX-License-Identifier: Apache-2.0
// Looks at the process's threads through /proc, so that a test or a bench can
// act once a thread is really asleep in its wait instead of sleeping and
// hoping.
#ifndef QUORIN_TESTKIT_THREAD_PROBE_H
#define QUORIN_TESTKIT_THREAD_PROBE_H

#include <sys/types.h>

#include <chrono>
#include <set>

namespace quorin {
namespace testkit {

// The kernel's id of the calling thread.
pid_t currentTid();

// Ids of the process's threads right now.
std::set<pid_t> threadIds();

// Number of the process's threads once any helper thread that the runtime
// starts with the first thread creation (ThreadSanitizer has one) is up.
int settledThreadCount();

// Whether thread `tid` of this process sleeps in a poll (or ppoll) system
// call right now.
bool sleepsInPoll(pid_t tid);

// Waits until thread `tid` sleeps in poll. False on timeout.
bool waitUntilInPoll(pid_t tid,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Waits until a thread that is not in `before` sleeps in poll and returns its
// id; 0 when none did within `timeout`.
pid_t waitForNewThreadInPoll(const std::set<pid_t>& before,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_THREAD_PROBE_H
