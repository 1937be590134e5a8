// SPDX-License-Identifier: Apache-2.0
#include "probe_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

extern char** environ;

namespace quorin {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

void readAvailable(int* fd, std::string* into) {
  char chunk[4096];
  const ssize_t got = read(*fd, chunk, sizeof(chunk));
  if (got > 0) {
    into->append(chunk, static_cast<size_t>(got));
  } else if (got == 0 || errno == EIO) {  // EIO: a terminal whose other side closed.
    close(*fd);
    *fd = -1;
  }
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A pseudo-terminal: [0] the side the test reads, [1] the child's standard output.
bool openTerminal(int (&ends)[2]) {
  ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (ends[0] < 0 || grantpt(ends[0]) != 0 || unlockpt(ends[0]) != 0) return false;
  ends[1] = open(ptsname(ends[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
  return ends[1] >= 0;
}

}  // namespace

ProbeProcess::ProbeProcess(const std::vector<std::string>& arguments, bool stdoutTerminal) {
  std::vector<std::string> command{RTP_PROBE_PATH};
  command.insert(command.end(), arguments.begin(), arguments.end());
  spawn(command, stdoutTerminal);
}

std::unique_ptr<ProbeProcess> ProbeProcess::command(const std::vector<std::string>& command) {
  std::unique_ptr<ProbeProcess> process(new ProbeProcess());
  process->spawn(command, false);
  return process;
}

void ProbeProcess::spawn(const std::vector<std::string>& command, bool stdoutTerminal) {
  int outPipe[2];
  int errPipe[2];
  const bool opened = stdoutTerminal ? openTerminal(outPipe) : pipe2(outPipe, O_CLOEXEC) == 0;
  if (!opened || pipe2(errPipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::vector<std::string> words = command;
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  if (posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  mOut = outPipe[0];
  mErr = errPipe[0];
}

void ProbeProcess::signal(int number) {
  if (mPid > 0) kill(mPid, number);
}

ProbeProcess::~ProbeProcess() {
  if (mPid > 0) {
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
  }
  if (mOut >= 0) close(mOut);
  if (mErr >= 0) close(mErr);
}

bool ProbeProcess::pump(int waitMs) {
  struct pollfd fds[2] = {{mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
  if (mOut < 0 && mErr < 0) return false;
  if (poll(fds, 2, waitMs) <= 0) return true;
  if (fds[0].revents != 0) readAvailable(&mOut, &mOutcome.out);
  if (fds[1].revents != 0) readAvailable(&mErr, &mOutcome.err);
  return mOut >= 0 || mErr >= 0;
}

bool ProbeProcess::waitFor(const std::string& text, const std::string& in,
                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (in.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !pump(remainingMs(deadline))) {
      return in.find(text) != std::string::npos;
    }
  }
  return true;
}

bool ProbeProcess::waitForError(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(text, mOutcome.err, timeout);
}

bool ProbeProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(text, mOutcome.out, timeout);
}

ProbeOutcome ProbeProcess::finish(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && pump(remainingMs(deadline))) {
  }
  if (mPid <= 0) return mOutcome;
  if (mOut >= 0 || mErr >= 0) kill(mPid, SIGKILL);
  int status = 0;
  waitpid(mPid, &status, 0);
  mPid = -1;
  mOutcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return mOutcome;
}

ProbeOutcome ProbeProcess::finishAfter(const ProbeOutcome& sender,
                                       std::chrono::milliseconds timeout) {
  if (sender.exitStatus != 0) signal(SIGTERM);
  return finish(timeout);
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

ProbeOutcome runProbe(const std::vector<std::string>& arguments,
                      std::chrono::milliseconds timeout) {
  ProbeProcess process(arguments);
  return process.finish(timeout);
}

namespace {

// Ports are taken from below the system's ephemeral range: every other test
// binds port 0, which the system answers from that range, so between the
// check here and the probe's own bind no other test can take the port. Only
// another probe test could, and it draws at random from some twelve thousand.
constexpr uint16_t kFirstTestPort = 20000;
constexpr uint16_t kTestPortCount = 12000;

bool loopbackPortIsFree(int family, uint16_t port) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage address;
  memset(&address, 0, sizeof(address));
  socklen_t length;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    length = sizeof(*v6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(port);
    length = sizeof(*v4);
  }
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  close(fd);
  return free;
}

// `span` consecutive free ports from the test range; 0 when none were found.
// Calls of one process walk on from a random start, so that two ports asked
// for in a row (a sender's and a receiver's) never overlap.
uint16_t freeTestPorts(int family, uint16_t span) {
  static uint32_t next =
      std::mt19937(static_cast<uint32_t>(getpid()) ^
                   static_cast<uint32_t>(Clock::now().time_since_epoch().count()))() %
      kTestPortCount;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (next + span > kTestPortCount) next = 0;
    const auto port = static_cast<uint16_t>(kFirstTestPort + next);
    next += span;
    bool free = true;
    for (uint16_t offset = 0; free && offset < span; ++offset) {
      free = loopbackPortIsFree(family, static_cast<uint16_t>(port + offset));
    }
    if (free) return port;
  }
  return 0;
}

}  // namespace

uint16_t freeLoopbackPort(int family) { return freeTestPorts(family, 1); }

uint16_t freeRtpPort() { return freeTestPorts(AF_INET, 2); }

uint16_t freeLoopbackTcpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t port = freeLoopbackPort(AF_INET);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free =
        port != 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace test
}  // namespace quorin
