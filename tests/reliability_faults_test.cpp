// SPDX-License-Identifier: Apache-2.0
// Faults from the system, each brought about for real and observed through
// the public interface and the log: descriptors running out, a peer that goes
// away, a full send buffer, a wake-up pipe that takes no more bytes.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/answering_cpu.h"
#include "support/child_checks.h"
#include "support/data_usage_log.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"
#include "support/socket_probe.h"
#include "support/stats_of.h"
#include "support/throttled_loopback.h"
#include "support/udp_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;

// Lowers the descriptor limit and takes every free descriptor but `spare`.
// Only for a death-test child: the process keeps the low limit.
std::vector<int> leaveFreeDescriptors(int spare) {
  rlimit limit{64, 64};
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> held;
  int fd;
  while ((fd = dup(STDERR_FILENO)) >= 0) held.push_back(fd);
  for (int i = 0; i < spare && !held.empty(); ++i) {
    close(held.back());
    held.pop_back();
  }
  return held;
}

// The undefined-behaviour sanitizer checks an object's dynamic type with the
// help of a pipe of its own, once per type; run the paths once while
// descriptors are still free, so that its cache answers afterwards.
void warmUpTypeChecks() {
  LogCapture quiet;
  UdpPeer peer(Family::kV4);
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(loopbackRecord(Family::kV4, peer.port()));
  android::sp<android::ABuffer> outgoing = new android::ABuffer(1);
  wrapper->writeSock(outgoing);
  RxInbox inbox;
  wrapper->setRxCallBack(&inbox, RxInbox::callback);
  wrapper->setRxCallBack(nullptr, nullptr);
  assertionMessage("@@@ ASSERT @@@: (socket_setup.cpp:1)regular expressions too");
}

class ReliabilityDescriptorDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Objects made one after the other until the descriptors run out, as a host
// with many streams does: the object whose pipe cannot be opened takes the
// sticky error, every call on it says so, and the process lives on.
void objectsUntilThePipeFails() {
  ChildChecks checks;
  warmUpTypeChecks();
  LogCapture log;
  UdpPeer peer(Family::kV4);
  rlimit limit{64, 64};
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<android::sp<SocketWrapper>> made;
  const std::string pipeFailure = "SocketWrapper: pipe create failed Too many open files(24)";
  while (made.size() < 64 && assertionMessages(log, "socket_wrapper.cpp").empty())
    made.push_back(new SocketWrapper());
  checks.expect(
      assertionMessages(log, "socket_wrapper.cpp") == std::vector<std::string>{pipeFailure},
      "one assertion line for the pipe, after " + std::to_string(made.size()) + " objects");
  android::sp<SocketWrapper> inert = made.back();
  made.pop_back();
  // Room again for a socket: the error stays the pipe's all the same.
  made.pop_back();
  const int descriptorsBefore = openDescriptorCount();
  int result = inert->setParam(loopbackRecord(Family::kV4, peer.port()));
  checks.expect(result == -EMFILE, "setParam returned " + std::to_string(result));
  checks.expect(paramOf(*inert).sockfd >= 0, "the set-up itself found a descriptor");
  android::sp<android::ABuffer> outgoing = new android::ABuffer(200);
  checks.expect(inert->writeSock(outgoing) == 200, "writeSock drops and reports the length");
  checks.expect(!peer.receive(milliseconds(200)).has_value(), "nothing sent");
  RxInbox inbox;
  result = inert->setRxCallBack(&inbox, RxInbox::callback);
  checks.expect(result == -EMFILE, "the start returned " + std::to_string(result));
  checks.expect(log.waitForMessage("receiveThread:leave ERROR=1"), "thread leaves with ERROR=1");
  result = inert->setRxCallBack(nullptr, nullptr);
  checks.expect(result == -EMFILE, "the stop returned " + std::to_string(result));
  inert.clear();
  checks.expect(openDescriptorCount() == descriptorsBefore,
                "its socket closed, and no descriptor it never had");
  // The objects before it are whole: one still receives.
  UdpPeer sender(Family::kV4);
  made.clear();
  android::sp<SocketWrapper> fresh = new SocketWrapper();
  Sock_param param = loopbackRecord(Family::kV4, sender.port());
  checks.expect(fresh->setParam(param) == 0, "a fresh object sets up");
  checks.expect(fresh->setRxCallBack(&inbox, RxInbox::callback) == 0, "and receives");
  sender.sendTo(localPortOf(paramOf(*fresh).sockfd), "abcd", 4);
  checks.expect(inbox.waitForCount(1), "a datagram reached the fresh object");
  checks.finish();
}

TEST_F(ReliabilityDescriptorDeathTest, ObjectWithoutDescriptorsForItsPipeIsInertAndSaysSo) {
  EXPECT_EXIT(objectsUntilThePipeFails(), ::testing::ExitedWithCode(0), "");
}

// The pipe takes the last two descriptors, so the socket cannot be created:
// the object stays inert, sends nothing, receives nothing and goes quietly.
void inertObjectWithoutSocket() {
  ChildChecks checks;
  warmUpTypeChecks();
  LogCapture log;
  UdpPeer peer(Family::kV4);
  const std::vector<int> held = leaveFreeDescriptors(2);
  const int descriptorsBefore = openDescriptorCount();
  {
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    const int result = wrapper->setParam(loopbackRecord(Family::kV4, peer.port()));
    checks.expect(result == -EMFILE, "setParam returned " + std::to_string(result));
    const auto setUpLines = log.messages();
    checks.expect(!setUpLines.empty() && assertionMessage(setUpLines.back()).has_value(),
                  "the set-up stops at the failure: no option, connect or tag on -1");
    checks.expect(paramOf(*wrapper).sockfd == -1, "no descriptor in use");
    android::sp<android::ABuffer> outgoing = new android::ABuffer(200);
    checks.expect(wrapper->writeSock(outgoing) == 200, "writeSock drops and reports the length");
    checks.expect(!peer.receive(milliseconds(200)).has_value(), "nothing sent");
    RxInbox inbox;
    checks.expect(wrapper->setRxCallBack(&inbox, RxInbox::callback) == -EMFILE, "start: -EMFILE");
    checks.expect(log.waitForMessage("receiveThread:leave ERROR=1"), "thread leaves with ERROR=1");
    checks.expect(wrapper->setRxCallBack(nullptr, nullptr) == -EMFILE, "stop: -EMFILE");
  }
  checks.expect(openDescriptorCount() == descriptorsBefore, "the pipe is closed again");
  checks.expect(std::all_of(held.begin(), held.end(), isOpen), "no foreign descriptor closed");
  // The checks below need descriptors of their own.
  for (int fd : held) close(fd);
  const auto assertions = assertionMessages(log);
  checks.expect(assertions.size() == 1 &&
                    assertions[0] == "createSock: socket create failed Too many open files(24)",
                "one assertion line for the failed socket creation");
  const auto usage = dataUsageOf(log, -1);
  checks.expect(usage.has_value() && usage->sent == 0 && usage->received == 0,
                "destructor logs no traffic for fd=-1");
  checks.expect(log.countPrefix("Failed untagging") == 0, "nothing untagged");
  checks.finish();
}

TEST_F(ReliabilityDescriptorDeathTest, SocketCreationWithoutDescriptorsLeavesAnInertObject) {
  EXPECT_EXIT(inertObjectWithoutSocket(), ::testing::ExitedWithCode(0), "");
}

// Waits until the socket holds a pending error, without consuming it.
bool waitForPendingError(int fd) {
  pollfd probe{fd, 0, 0};
  return poll(&probe, 1, 2000) == 1 && (probe.revents & POLLERR) != 0;
}

class ReliabilityPeerGoneTest : public ::testing::TestWithParam<Family> {};

TEST_P(ReliabilityPeerGoneTest, RefusedSendAndReadThenTheThreadCarriesOn) {
  const Family family = GetParam();
  const AnsweringCpuPin answering(family);
  if (!answering.skipReason().empty()) GTEST_SKIP() << answering.skipReason();
  LogCapture log;
  auto peer = std::make_unique<UdpPeer>(family);
  const uint16_t peerPort = peer->port();
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(loopbackRecord(family, peerPort));
  const int fd = paramOf(*wrapper).sockfd;
  android::sp<android::ABuffer> outgoing = new android::ABuffer(100);
  ASSERT_EQ(100, wrapper->writeSock(outgoing));
  ASSERT_TRUE(peer->receive().has_value());

  peer.reset();
  // The datagram leaves; the port-unreachable report fails the next send.
  ASSERT_EQ(100, wrapper->writeSock(outgoing));
  ASSERT_TRUE(waitForPendingError(fd));
  EXPECT_EQ(-111, wrapper->writeSock(outgoing));
  EXPECT_EQ(1u, log.count("writeSock: socket write failed Connection refused(111)"));

  // With the receive thread running, the next report reaches its receive.
  RxInbox inbox;
  wrapper->setRxCallBack(&inbox, RxInbox::callback);
  ASSERT_EQ(100, wrapper->writeSock(outgoing));
  EXPECT_TRUE(log.waitForMessage("readSock: socket read failed Connection refused(111)"));
  EXPECT_TRUE(log.waitForMessage("receiveThread:recevie empty buffer ret=-1"));
  EXPECT_EQ(0u, inbox.count());

  // The peer comes back on its old port: the same thread receives from it.
  android::sp<SocketWrapper> back = new SocketWrapper();
  back->setParam(loopbackRecord(family, localPortOf(fd), peerPort));
  ASSERT_EQ(peerPort, localPortOf(paramOf(*back).sockfd));
  android::sp<android::ABuffer> returning = new android::ABuffer(40);
  returning->base()[2] = 0x12;
  returning->base()[3] = 0x34;
  ASSERT_EQ(40, back->writeSock(returning));
  ASSERT_TRUE(inbox.waitForCount(1));
  EXPECT_EQ(0x1234, inbox.deliveries()[0].slot);
  EXPECT_EQ(100, wrapper->writeSock(outgoing));
  wrapper->setRxCallBack(nullptr, nullptr);
  EXPECT_EQ(1u, log.count("receiveThread:leave ERROR=0"));
  EXPECT_EQ(0u, log.countPrefix("@@@ ASSERT @@@"));
}

INSTANTIATE_TEST_SUITE_P(Families, ReliabilityPeerGoneTest, ::testing::ValuesIn(kBothFamilies),
                         FamilyParamName());

// A blocking socket would wait here for good: the throttled loopback never
// frees its send buffer within the test.
TEST(ReliabilityFaultsTest, FullSendBufferInNonBlockingModeFailsAtOnceAndIsNotRetried) {
  LogCapture log;
  std::unique_ptr<UdpPeer> peer;
  android::sp<SocketWrapper> wrapper;
  const ThrottledLoopback throttled([&] {
    peer = std::make_unique<UdpPeer>(Family::kV4);
    Sock_param param = loopbackRecord(Family::kV4, peer->port());
    param.isBlock = false;
    param.sendBufferSize = 4096;
    wrapper = new SocketWrapper();
    wrapper->setParam(param);
  });
  if (!throttled.skipReason().empty()) GTEST_SKIP() << throttled.skipReason();
  android::sp<android::ABuffer> outgoing = new android::ABuffer(1200);
  int accepted = 0;
  int result = 0;
  while (accepted < 1000 && (result = wrapper->writeSock(outgoing)) == 1200) ++accepted;
  ASSERT_EQ(-11, result) << "after " << accepted << " sends";
  constexpr int kRefusals = 100;
  const auto start = std::chrono::steady_clock::now();
  int refused = 1;
  for (int i = 1; i < kRefusals; ++i) refused += wrapper->writeSock(outgoing) == -11 ? 1 : 0;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, milliseconds(2000));
  EXPECT_EQ(kRefusals, refused);
  EXPECT_EQ(static_cast<uint64_t>(kRefusals), statsOf(*wrapper).send_failures);
  // The log holds a refusal a second and leaves the rest out.
  const size_t lines =
      log.countPrefix("writeSock: socket write failed Resource temporarily unavailable(11)");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u + static_cast<size_t>(took / milliseconds(1000)));
  const int fd = paramOf(*wrapper).sockfd;
  wrapper.clear();
  const auto usage = dataUsageOf(log, fd);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(1200LL * accepted, usage->sent);
}

size_t fillUntilRefused(int writeEnd) {
  const std::vector<char> chunk(4096, 'x');
  size_t written = 0;
  for (;;) {
    const ssize_t n = write(writeEnd, chunk.data(), chunk.size());
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (write(writeEnd, chunk.data(), 1) == 1) {
      ++written;
      continue;
    }
    return errno == EAGAIN ? written : 0;
  }
}

bool pipeEmpty(int readEnd) {
  pollfd probe{readEnd, POLLIN, 0};
  return poll(&probe, 1, 0) == 0;
}

TEST(ReliabilityFaultsTest, WakeUpByteThatCannotBeWrittenStillEndsTheStop) {
  Gate gate;
  RxInbox inbox;
  RxInbox next;
  ReceivingWrapper rx;
  std::future<void> stopped;
  const Gate::OpenAtExit release(gate);
  ASSERT_NE(0, fcntl(rx.writePipe(), F_GETFL) & O_NONBLOCK);
  inbox.setHook([&] { gate.wait(); });
  rx.startAndWaitUntilWaiting(inbox);
  rx.send(patternDatagram(20, 7));
  ASSERT_TRUE(inbox.waitForCount(1));  // the thread now waits in the callback

  const size_t filled = fillUntilRefused(rx.writePipe());
  ASSERT_GT(filled, 0u);
  stopped = std::async(std::launch::async, [&] { rx.stop(); });
  ASSERT_TRUE(rx.log().waitForMessage(
      "setRxCallBack:wakeup fail, ret=-1, Resource temporarily unavailable(11)"));
  const auto opened = std::chrono::steady_clock::now();
  gate.open();
  // Correctness bound, not a timing goal: the thread tests the flag right
  // after the callback, long before a 500 ms wait could run out.
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(milliseconds(5000)));
  EXPECT_LT(std::chrono::steady_clock::now() - opened, milliseconds(500));
  EXPECT_TRUE(rx.log().contains("receiveThread:leave ERROR=0"));

  // The next thread finds the full pipe readable and drains it all.
  rx.wrapper()->setRxCallBack(&next, RxInbox::callback);
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  while (!pipeEmpty(rx.readPipe()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(pipeEmpty(rx.readPipe()));
  rx.stop();
  EXPECT_EQ(1u, rx.log().count("setRxCallBack:wakeup success, ret=1"));
  EXPECT_GE(rx.log().count("receiveThread:wakeup by pipe"), filled / 80);
}

}  // namespace
}  // namespace test
}  // namespace quorin
