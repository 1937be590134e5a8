// SPDX-License-Identifier: Apache-2.0
// Runs the rtp-probe binary as a child process with its standard output and
// standard error captured, for tests that see the tool as a user does.
#ifndef QUORIN_TESTS_PROBE_PROBE_PROCESS_H
#define QUORIN_TESTS_PROBE_PROBE_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorin {
namespace test {

// How long a test waits for a receiving probe to listen and for a run to end:
// far beyond what a run takes, so that only a hang meets them.
constexpr std::chrono::seconds kReadyTimeout(30);
constexpr std::chrono::seconds kRunTimeout(60);
// What a receiving probe writes to standard error once it listens.
constexpr const char* kReady = "rtp-probe: receiving on ";

struct ProbeOutcome {
  int exitStatus = -1;  // -1: killed or did not end in time.
  std::string out;
  std::string err;
};

class ProbeProcess {
 public:
  // With `stdoutTerminal` standard output is a pseudo-terminal, as in a shell.
  explicit ProbeProcess(const std::vector<std::string>& arguments, bool stdoutTerminal = false);
  // Runs `command` (its first word looked up on PATH) instead of the probe,
  // for a probe inside a network namespace or a peer program.
  static std::unique_ptr<ProbeProcess> command(const std::vector<std::string>& command);
  ~ProbeProcess();
  ProbeProcess(const ProbeProcess&) = delete;
  ProbeProcess& operator=(const ProbeProcess&) = delete;

  // Reads output until standard error (standard output) holds `text`; false
  // on timeout or exit.
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout);
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Reads output until the process ends (killing it after `timeout`).
  ProbeOutcome finish(std::chrono::milliseconds timeout);
  // finish() for a receiver once its sender has ended. A sender that failed
  // sends no more, so the receiver is asked to stop at once instead of being
  // waited for until the timeout: the test then fails fast on the sender's error.
  ProbeOutcome finishAfter(const ProbeOutcome& sender, std::chrono::milliseconds timeout);

  pid_t pid() const { return mPid; }
  void signal(int number);

 private:
  ProbeProcess() = default;
  void spawn(const std::vector<std::string>& command, bool stdoutTerminal);

  // Reads what is there, waiting up to `waitMs`; false once both pipes closed.
  bool pump(int waitMs);
  bool waitFor(const std::string& text, const std::string& in, std::chrono::milliseconds timeout);

  pid_t mPid = -1;
  int mOut = -1;
  int mErr = -1;
  ProbeOutcome mOutcome;
};

// The words of `text`, split at spaces: a command line written as one string.
std::vector<std::string> words(const std::string& text);

// Runs the probe to its end.
ProbeOutcome runProbe(const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout = kRunTimeout);

// A UDP port on the loopback address of `family` (AF_INET / AF_INET6) that
// was free a moment ago, from outside the range that binding port 0 draws on.
uint16_t freeLoopbackPort(int family);
// An IPv4 loopback port whose port above is free too, for RTCP.
uint16_t freeRtpPort();
// An IPv4 loopback port of the same range free for TCP as well, for an HTTP
// server; each call gives another.
uint16_t freeLoopbackTcpPort();

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_PROBE_PROBE_PROCESS_H
