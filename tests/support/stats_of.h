// SPDX-License-Identifier: Apache-2.0
// The object's figures as getStats reports them, for tests that compare them.
#ifndef QUORIN_TESTS_SUPPORT_STATS_OF_H
#define QUORIN_TESTS_SUPPORT_STATS_OF_H

#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include <cstring>

namespace quorin {
namespace test {

// A record of this version's size, filled by getStats (which must succeed).
inline Sock_stats statsOf(SocketWrapper& wrapper) {
  Sock_stats stats;
  memset(&stats, 0, sizeof(stats));
  stats.size = sizeof(stats);
  EXPECT_EQ(0, wrapper.getStats(&stats));
  return stats;
}

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_STATS_OF_H
