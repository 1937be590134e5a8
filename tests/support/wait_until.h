// SPDX-License-Identifier: Apache-2.0
// Waiting for a state another thread brings about, with a deadline, so that a
// test whose state never comes fails instead of hanging.
#ifndef QUORIN_TESTS_SUPPORT_WAIT_UNTIL_H
#define QUORIN_TESTS_SUPPORT_WAIT_UNTIL_H

#include <chrono>
#include <thread>

namespace quorin {
namespace test {

// Whether `condition` held before `timeout` passed; looks every millisecond,
// often enough to catch a thread inside a blocking call.
template <typename Condition>
bool waitUntil(std::chrono::milliseconds timeout, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_WAIT_UNTIL_H
