// SPDX-License-Identifier: Apache-2.0
// Sockets that keep signalling: a wait on them returns at once, pass after
// pass, while there is nothing to read. An error report left in the error
// queue (IP_RECVERR / IPV6_RECVERR after a port unreachable), a socket shut
// down for reading, another reader that takes every datagram the wait
// announces. The receive thread must not spin on any of them: over a second
// it uses next to no CPU, and a stop still returns at once.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/answering_cpu.h"
#include "support/log_capture.h"
#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"
#include "support/socket_probe.h"
#include "support/stats_of.h"
#include "support/udp_peer.h"
#include "support/wait_until.h"
#include "testkit/send_path_refusal.h"
#include "testkit/thread_cpu_clock.h"
#include "testkit/thread_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A spinning thread would use the whole second.
constexpr int64_t kMostCpuNsInASecond = 50000000;

// A wrapper adopting a socket that the test owns, its receive thread running
// and watched by its own CPU clock.
struct Scene {
  explicit Scene(Family of) : family(of), owned(of), sender(of) {}

  void adopt(uint16_t peerPort) {
    Sock_param param = loopbackRecord(family, peerPort);
    param.sockfd = owned.fd();
    wrapper = new SocketWrapper();
    wrapper->setParam(param);
  }
  // Starts reception; false when the thread never reached its wait.
  bool start() {
    const std::set<pid_t> before = testkit::threadIds();
    wrapper->setRxCallBack(&inbox, RxInbox::callback);
    const pid_t tid = testkit::waitForNewThreadInPoll(before);
    if (tid == 0) return false;
    receiveThreadCpu.takeThread(tid);
    return true;
  }
  void send(size_t size) {
    ASSERT_EQ(static_cast<long>(size),
              sender.sendTo(owned.port(), std::vector<uint8_t>(size, 0x80)));
  }

  const Family family;
  std::unique_ptr<AnsweringCpuPin> answering;  // for the scenes that need a port unreachable
  LogCapture log;
  UdpPeer owned;  // outlives the wrapper, which never closes an adopted socket
  UdpPeer sender;
  RxInbox inbox;
  android::sp<SocketWrapper> wrapper;
  testkit::ThreadCpuClock receiveThreadCpu;
};

void setFlag(int fd, int level, int option) {
  const int on = 1;
  ASSERT_EQ(0, setsockopt(fd, level, option, &on, sizeof(on)));
}

// Each datagram the wrapper sends meets a closed port; the next waits until
// the report of the one before was counted, so that no send takes it first.
void sendIntoClosedPort(Scene& scene) {
  android::sp<android::ABuffer> outgoing = new android::ABuffer(20);
  for (uint64_t sent = 1; sent <= 3; ++sent) {
    ASSERT_EQ(20, scene.wrapper->writeSock(outgoing));
    ASSERT_TRUE(waitUntil(milliseconds(5000),
                          [&] { return statsOf(*scene.wrapper).receive_failures >= sent; }));
  }
}

void expectThreeReportsCountedOnce(Scene& scene) {
  const Sock_stats stats = statsOf(*scene.wrapper);
  EXPECT_EQ(3u, stats.receive_failures) << "one failure per report, however it was read";
  EXPECT_EQ(ECONNREFUSED, stats.last_receive_error);
  EXPECT_EQ(0u, scene.inbox.count());
}

void startPlainly(Scene& scene) { EXPECT_TRUE(scene.start()) << "the receive thread never waited"; }

// The wrapper's sends and its receive thread stay on a CPU that answers.
void startOnAnsweringCpu(Scene& scene, std::string* skip) {
  scene.answering = std::make_unique<AnsweringCpuPin>(scene.family);
  *skip = scene.answering->skipReason();
  if (skip->empty()) startPlainly(scene);
}

struct Trigger {
  const char* name;
  Family family;
  // Sets the owned socket up before the wrapper adopts it; returns the peer port.
  std::function<uint16_t(Scene&)> prepare;
  // Starts reception; fills *skip when the scene cannot be made here.
  std::function<void(Scene&, std::string* skip)> start;
  // Brings the state about while the receive thread runs.
  std::function<void(Scene&)> apply;
  // What must hold once the second is over.
  std::function<void(Scene&)> check;
};

const Trigger kTriggers[] = {
    // Reports queued by IP_RECVERR after a port unreachable.
    {"ErrorReportsIPv4", Family::kV4,
     [](Scene& scene) {
       setFlag(scene.owned.fd(), IPPROTO_IP, IP_RECVERR);
       scene.owned.connectTo(recentlyFreePort(Family::kV4));
       return peerPortOf(scene.owned.fd());
     },
     startOnAnsweringCpu, sendIntoClosedPort, expectThreeReportsCountedOnce},
    {"ErrorReportsIPv6", Family::kV6,
     [](Scene& scene) {
       setFlag(scene.owned.fd(), IPPROTO_IPV6, IPV6_RECVERR);
       scene.owned.connectTo(recentlyFreePort(Family::kV6));
       return peerPortOf(scene.owned.fd());
     },
     startOnAnsweringCpu, sendIntoClosedPort, expectThreeReportsCountedOnce},
    {"ShutDownForReading", Family::kV4, [](Scene& scene) { return scene.sender.port(); },
     [](Scene& scene, std::string*) { startPlainly(scene); },
     [](Scene& scene) {
       scene.send(40);
       ASSERT_TRUE(scene.inbox.waitForCount(1));
       // Refused with ENOTCONN on an unconnected socket, and done all the same.
       shutdown(scene.owned.fd(), SHUT_RD);
     },
     [](Scene& scene) {
       // The kernel still queues datagrams after the shutdown; they arrive
       // at the next pass.
       scene.send(50);
       EXPECT_TRUE(scene.inbox.waitForCount(2));
       EXPECT_EQ(1u, scene.log.count("receiveThread:socket shut down for reading, waiting on "
                                     "the pipe alone between passes"));
       EXPECT_EQ(0u, statsOf(*scene.wrapper).receive_failures);
     }},
    // A state the receive thread knows nothing of: the socket stays readable
    // and every receive refused, as a sandbox may refuse them.
    {"ReadableButEveryReceiveFindsNothing", Family::kV4,
     [](Scene& scene) {
       scene.send(30);
       return scene.sender.port();
     },
     [](Scene& scene, std::string* skip) {
       // A sandbox's filter binds the thread that sets it and the threads it
       // starts, the receive thread among them.
       const std::vector<testkit::SyscallFailure> refusals = {
           {__NR_recvfrom, EAGAIN}, {__NR_recvmsg, EAGAIN}, {__NR_recvmmsg, EAGAIN}};
       *skip = testkit::runWithSyscallsFailing(refusals, [&] { startPlainly(scene); });
     },
     [](Scene&) {},
     [](Scene& scene) {
       EXPECT_EQ(1u, scene.log.count("receiveThread:readable again and again with nothing to "
                                     "read, waiting on the pipe alone between passes"));
       EXPECT_EQ(0u, scene.inbox.count());
       EXPECT_EQ(0u, statsOf(*scene.wrapper).receive_failures);
     }},
};

void PrintTo(const Trigger& trigger, std::ostream* out) { *out << trigger.name; }

class ReceiveSignallingSocketTest : public ::testing::TestWithParam<Trigger> {};

TEST_P(ReceiveSignallingSocketTest, TheThreadRestsInsteadOfSpinningAndStopsAtOnce) {
  const Trigger& trigger = GetParam();
  Scene scene(trigger.family);
  scene.adopt(trigger.prepare(scene));
  std::string skip;
  trigger.start(scene, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_FALSE(HasFailure());
  trigger.apply(scene);
  ASSERT_FALSE(HasFailure());

  const int64_t cpuBefore = scene.receiveThreadCpu.nowNs();
  const auto windowStart = steady_clock::now();
  std::this_thread::sleep_for(milliseconds(1000));
  const int64_t cpuUsed = scene.receiveThreadCpu.nowNs() - cpuBefore;
  const auto window =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - windowStart).count();
  EXPECT_LT(cpuUsed, kMostCpuNsInASecond) << "ns of CPU in " << window << " ms";
  trigger.check(scene);

  const auto stopStart = steady_clock::now();
  scene.wrapper->setRxCallBack(nullptr, nullptr);
  EXPECT_LT(steady_clock::now() - stopStart, milliseconds(250));
  EXPECT_TRUE(scene.log.contains("receiveThread:leave ERROR=0"));
}

INSTANTIATE_TEST_SUITE_P(Triggers, ReceiveSignallingSocketTest, ::testing::ValuesIn(kTriggers),
                         [](const ::testing::TestParamInfo<Trigger>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace quorin
