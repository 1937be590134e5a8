// SPDX-License-Identifier: Apache-2.0
// --trace as a user meets it: the markers in the kernel's trace where its
// file system is mounted, and one warning where it is not (as inside
// `ip netns exec`, which mounts /sys anew), never silence. Each probe runs in
// a mount namespace of its own, so that the host's mounts stay as they are.
#include <gtest/gtest.h>

#include "probe_process.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quorin {
namespace test {
namespace {

const char* const kWarning =
    "rtp-probe: warning: --trace: the trace marker file cannot be opened (No such file or "
    "directory); no marker is written\n";

// Runs `mounts`, then the probe's loopback run with --trace, then `after`
// with the probe's pid in $probe; prints "status=N" of the probe before what
// `after` prints.
ProbeOutcome tracedRun(const std::string& mounts, const std::string& after) {
  const std::string script = mounts +
                             " && { \"$0\" --trace --count 20 --rate 5000 --quiet >/dev/null & "
                             "probe=$!; wait $probe; echo status=$?; " +
                             after + "; }";
  return ProbeProcess::command({"unshare", "--mount", "sh", "-c", script, RTP_PROBE_PATH})
      ->finish(kRunTimeout);
}

class ProbeTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts in a namespace of its own";
    if (system("command -v unshare >/dev/null 2>&1") != 0) GTEST_SKIP() << "unshare is missing";
  }
};

TEST_F(ProbeTraceTest, MarkersReachTheTraceWhereItsFileSystemIsMounted) {
  const ProbeOutcome outcome =
      tracedRun("mount -t tracefs nodev /sys/kernel/tracing",
                "grep -c \"tracing_mark_write: S|$probe|\" /sys/kernel/tracing/trace");
  if (outcome.err.find("mount:") != std::string::npos) {
    GTEST_SKIP() << "tracefs cannot be mounted here: " << outcome.err;
  }
  EXPECT_EQ(0, outcome.exitStatus) << outcome.err;
  // A busy machine may add the rate warning; none may be about the trace.
  EXPECT_EQ(std::string::npos, outcome.err.find("--trace")) << outcome.err;
  // status=0, then the count of the probe's begin markers: one a send.
  const size_t status = outcome.out.find("status=0\n");
  ASSERT_NE(std::string::npos, status) << outcome.out;
  EXPECT_GE(std::strtol(outcome.out.c_str() + status + 9, nullptr, 10), 20) << outcome.out;
}

TEST_F(ProbeTraceTest, MissingMarkerFileIsOneWarningAndTheRunGoesOn) {
  // Empty directories over both places the marker file is looked for.
  const ProbeOutcome outcome = tracedRun(
      "mount -t tmpfs none /sys/kernel/tracing && mount -t tmpfs none /sys/kernel/debug", "true");
  EXPECT_EQ(0, outcome.exitStatus);
  EXPECT_NE(std::string::npos, outcome.out.find("status=0\n")) << outcome.out << outcome.err;
  EXPECT_EQ(kWarning, outcome.err);
}

}  // namespace
}  // namespace test
}  // namespace quorin
