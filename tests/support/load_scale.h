// SPDX-License-Identifier: Apache-2.0
// Sizes of the load tests. The sanitizer builds run every thread and system
// call many times slower, so they get smaller counts by default; setting
// QUORIN_FULL_LOAD=1 in the environment restores the full ones anywhere.
#ifndef QUORIN_TESTS_SUPPORT_LOAD_SCALE_H
#define QUORIN_TESTS_SUPPORT_LOAD_SCALE_H

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORIN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORIN_TEST_SANITIZED 1
#endif
#endif

namespace quorin {
namespace test {

#ifdef QUORIN_TEST_SANITIZED
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// `full` in a plain build or when QUORIN_FULL_LOAD is set, `sanitized` otherwise.
inline int loadCount(int full, int sanitized) {
  if (!kSanitizedBuild) return full;
  const char* forced = std::getenv("QUORIN_FULL_LOAD");
  const bool wantFull = forced != nullptr && forced[0] != '\0' && forced[0] != '0';
  return wantFull ? full : sanitized;
}

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_LOAD_SCALE_H
