// SPDX-License-Identifier: Apache-2.0
// A send that a signal interrupts while it waits for room in a full send
// buffer: the signal stopped it before anything left, so it is no failed send.
// Every send path goes on once room is made, and the caller sees a plain
// success: the bytes or the count, no failure counted, no error line, one
// marker pair per buffer, and the datagrams at the peer as they were sent.
//
// The send buffer of a blocking socket stays full only where the loopback
// holds datagrams back (a throttled one in a namespace of the test's own); a
// handler installed without SA_RESTART makes the waiting call end with EINTR.
#include <SocketWrapper.h>

#include <android/log.h>
#include <cutils/trace.h>
#include <gtest/gtest.h>

#include "support/batch_frame.h"
#include "support/log_capture.h"
#include "support/stats_of.h"
#include "support/throttled_loopback.h"
#include "support/trace_capture.h"
#include "support/udp_peer.h"
#include "support/wait_until.h"
#include "testkit/send_path_refusal.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience(5000);
// The datagrams that fill the send buffer; no buffer of a row is this short.
constexpr size_t kFillerSize = 1;

std::atomic<int> gInterruptions{0};

void countInterruption(int) { gInterruptions++; }

// SIGUSR1 counted, without SA_RESTART, for the test's lifetime.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &mSaved);
    gInterruptions = 0;
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &mSaved, nullptr); }
  InterruptingSignal(const InterruptingSignal&) = delete;
  InterruptingSignal& operator=(const InterruptingSignal&) = delete;

 private:
  struct sigaction mSaved;
};

// Runs a tool to completion in the calling thread's namespaces.
bool runTool(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Tiny datagrams sent past the object until the buffer refuses one more.
void fillSendBuffer(int fd) {
  const uint8_t filler[kFillerSize] = {0};
  while (send(fd, filler, sizeof(filler), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
  }
  ASSERT_EQ(EAGAIN, errno) << "the send buffer did not fill";
}

// The system call the thread is asleep in, or -1 while it runs (or has none).
long blockedSyscallOf(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(file >> first) || first == "running") return -1;
  return std::stol(first);
}

struct InterruptedCase {
  const char* name;
  std::vector<size_t> sizes;
  bool batch;               // writeSockBatch, else writeSock with the one buffer
  bool withoutMultiSend;    // sendmmsg missing: the batch goes one writeSock each
  long interruptedSyscall;  // what the first send waits in
};

void PrintTo(const InterruptedCase& row, std::ostream* out) { *out << row.name; }

const InterruptedCase kCases[] = {
    {"WriteSock", {600}, false, false, SYS_sendto},
    {"BatchSegmented", {500, 500, 500, 400}, true, false, SYS_sendmsg},
    {"BatchMultiMessage", {300, 700, 500}, true, false, SYS_sendmmsg},
    {"BatchOneByOne", {300, 700, 500}, true, true, SYS_sendto},
};

// The call under test on a thread of its own, which the test can signal. Its
// end makes room in the send buffer for a sender still waiting: the queued
// datagrams are let go, and a sender that stays stuck is woken by a shutdown
// of its socket, so that a failing row never hangs.
class Sender {
 public:
  Sender(const InterruptedCase& row, SocketWrapper& wrapper, const Frame& frame, int fd)
      : mFd(fd), mThread([this, &row, &wrapper, &frame] {
          auto send = [&] {
            mTid = static_cast<pid_t>(syscall(SYS_gettid));
            mHandle = pthread_self();
            mStarted = true;
            mResult = row.batch ? sendFrame(wrapper, frame) : wrapper.writeSock(frame[0]);
          };
          if (row.withoutMultiSend) {
            mRefused = testkit::runWithSyscallsFailing({{SYS_sendmmsg, ENOSYS}}, send);
          } else {
            send();
          }
          mDone = true;
        }) {}
  ~Sender() {
    finish();
    mThread.join();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Makes room and waits for the call to return.
  void finish() {
    if (mDone) return;
    runTool({"tc", "qdisc", "del", "dev", "lo", "root"});
    if (!waitUntil(kPatience, [&] { return done(); })) shutdown(mFd, SHUT_WR);
  }

  bool started() const { return mStarted; }
  bool done() const { return mDone; }
  pid_t tid() const { return mTid; }
  pthread_t handle() const { return mHandle; }
  int result() const { return mResult; }
  const std::string& refused() const { return mRefused; }

 private:
  const int mFd;
  std::atomic<bool> mStarted{false};
  std::atomic<bool> mDone{false};
  pid_t mTid = 0;
  pthread_t mHandle{};
  int mResult = 0;
  std::string mRefused;
  std::thread mThread;
};

// A blocking stream in the throttled namespace whose send buffer is full.
struct Stream {
  UdpPeer peer{Family::kV4};
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  int fd = -1;
};

void fillStream(Stream& stream) {
  makeRoomForFrames(stream.peer);
  Sock_param param = loopbackRecord(Family::kV4, stream.peer.port());
  param.sendBufferSize = 4096;
  stream.wrapper->setParam(param);
  Sock_param inForce;
  stream.wrapper->getParam(&inForce);
  stream.fd = inForce.sockfd;
  fillSendBuffer(stream.fd);
}

// Signals the sender once it sleeps in `syscall`; true once the handler ran,
// which means the signal ended that sleep.
bool interruptWhileWaiting(const Sender& sender, long syscall) {
  if (!waitUntil(kPatience, [&] { return sender.started(); })) return false;
  const bool waiting =
      waitUntil(kPatience,
                [&] { return sender.done() || blockedSyscallOf(sender.tid()) == syscall; }) &&
      !sender.done();
  if (!waiting) return false;
  pthread_kill(sender.handle(), SIGUSR1);
  return waitUntil(kPatience, [] { return gInterruptions.load() > 0; });
}

// The datagrams that reach the peer, without the fillers, until `count`.
std::vector<std::vector<uint8_t>> arrivedAt(UdpPeer& peer, size_t count) {
  std::vector<std::vector<uint8_t>> arrived;
  while (arrived.size() < count) {
    auto datagram = peer.receive();
    if (!datagram.has_value()) break;
    if (datagram->bytes.size() != kFillerSize) arrived.push_back(datagram->bytes);
  }
  return arrived;
}

// Each slot's marker phases in order: "SF" for one begin and one end.
std::map<int32_t, std::string> phasesBySlot(const TraceCapture& trace) {
  std::map<int32_t, std::string> phases;
  for (const TraceMarker& marker : trace.markers()) phases[marker.cookie] += marker.phase;
  return phases;
}

class TransmitInterruptedTest : public ::testing::TestWithParam<InterruptedCase> {
 protected:
  void SetUp() override {
    if (!std::ifstream("/proc/thread-self/syscall").good()) {
      GTEST_SKIP() << "the system does not show which system call a thread sleeps in";
    }
  }
};

TEST_P(TransmitInterruptedTest, SendGoesOnOnceThereIsRoom) {
  const InterruptedCase& row = GetParam();
  const ThrottledLoopback throttled([&] {
    LogCapture log;
    TraceCapture trace(ATRACE_TAG_VIDEO);
    const InterruptingSignal signal;
    Stream stream;
    ASSERT_NO_FATAL_FAILURE(fillStream(stream));
    const Frame frame = patternedFrame(row.sizes, 100);
    log.clear();
    {
      Sender sender(row, *stream.wrapper, frame, stream.fd);
      const bool interrupted = interruptWhileWaiting(sender, row.interruptedSyscall);
      sender.finish();
      ASSERT_TRUE(sender.done());
      ASSERT_EQ("", sender.refused());
      ASSERT_TRUE(interrupted) << "the send never waited for room, or the signal missed it";
      EXPECT_EQ(row.batch ? static_cast<int>(frame.size()) : static_cast<int>(row.sizes[0]),
                sender.result());
    }

    const Sock_stats stats = statsOf(*stream.wrapper);
    EXPECT_EQ(0u, stats.send_failures);
    EXPECT_EQ(0, stats.last_send_error);
    EXPECT_EQ(frame.size(), stats.sent_datagrams);
    for (const LogLine& line : log.lines()) {
      EXPECT_LT(line.priority, ANDROID_LOG_ERROR) << line.message;
    }
    auto phases = phasesBySlot(trace);
    for (int32_t slot = 100; slot < 100 + static_cast<int32_t>(frame.size()); ++slot) {
      EXPECT_EQ("SF", phases[slot]) << "markers of slot " << slot;
    }
    EXPECT_EQ(validBytesOf(frame), arrivedAt(stream.peer, frame.size()));
  });
  if (!throttled.skipReason().empty()) GTEST_SKIP() << throttled.skipReason();
}

INSTANTIATE_TEST_SUITE_P(Paths, TransmitInterruptedTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InterruptedCase>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace quorin
