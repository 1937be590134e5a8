// SPDX-License-Identifier: Apache-2.0
// Checks made inside a death-test child (EXPECT_EXIT), where a failed gtest
// expectation would not reach the parent: each failure is written to stderr,
// which the parent shows, and decides the child's exit status.
#ifndef QUORIN_TESTS_SUPPORT_CHILD_CHECKS_H
#define QUORIN_TESTS_SUPPORT_CHILD_CHECKS_H

#include <unistd.h>

#include <cstdio>
#include <string>

namespace quorin {
namespace test {

class ChildChecks {
 public:
  void expect(bool condition, const std::string& what) {
    if (condition) return;
    ++mFailures;
    fprintf(stderr, "child check failed: %s\n", what.c_str());
  }
  // Ends the child: status 0 when every check held, 1 otherwise. _exit, so
  // that nothing of the parent's test machinery runs a second time.
  [[noreturn]] void finish() const {
    fflush(stderr);
    _exit(mFailures == 0 ? 0 : 1);
  }

 private:
  int mFailures = 0;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_CHILD_CHECKS_H
