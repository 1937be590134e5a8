// SPDX-License-Identifier: Apache-2.0
// An adopted socket stays its caller's: the caller may close it or put another
// file on its number while reception runs, or read it from a thread of its
// own. The receive thread must then neither spin nor block where a stop cannot
// reach it.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"
#include "support/udp_peer.h"
#include "testkit/thread_cpu_clock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A blocking UDP socket on loopback that the test owns and the wrapper adopts.
class AdoptedSocket {
 public:
  AdoptedSocket() : mPeer(Family::kV4) {}

  int fd() const { return mPeer.fd(); }
  uint16_t port() const { return mPeer.port(); }
  // Closes the socket under whoever still uses its number.
  void closeNow() { close(mPeer.release()); }

  // A record that makes a wrapper adopt the socket as it is: blocking, and
  // not connected (the object connects only sockets of its own).
  Sock_param adoptingParam(uint16_t peerPort) const {
    Sock_param param = loopbackRecord(Family::kV4, peerPort);
    param.sockfd = mPeer.fd();
    param.isBlock = true;
    return param;
  }

 private:
  UdpPeer mPeer;
};

// Done by the callback to the adopted socket after the first datagram: the
// receive thread's own next pass meets the fault, and the test's threads never
// use the descriptor while it changes.
class FaultOnFirstDelivery {
 public:
  FaultOnFirstDelivery(AdoptedSocket& socket, std::function<void(AdoptedSocket&)> fault)
      : mSocket(socket), mFault(std::move(fault)) {}

  std::function<void()> hook() {
    return [this] {
      if (mDone.load()) return;
      mClock.takeCallingThread();
      mFault(mSocket);
      mDone.store(true);
    };
  }
  // CPU time of the receive thread so far. REQUIRES: the fault was done.
  int64_t receiveThreadCpuNs() const { return mClock.nowNs(); }

 private:
  AdoptedSocket& mSocket;
  std::function<void(AdoptedSocket&)> mFault;
  std::atomic<bool> mDone{false};
  testkit::ThreadCpuClock mClock;
};

struct DescriptorFault {
  const char* name;
  std::function<void(AdoptedSocket& socket)> apply;
  // The failure line that each failing pass writes.
  std::string line;
};

// Each failing pass sleeps on the wake-up pipe for the rest of its 500 ms, and
// its line is written once a second: over one second, a line or two and next
// to no CPU (a spinning thread would use the whole second and log without
// end).
TEST(ReceiveAdoptedSocketTest, ClosedOrReplacedDescriptorCostsAFewLinesASecondAndStopsAtOnce) {
  const DescriptorFault faults[] = {
      {"closed", [](AdoptedSocket& socket) { socket.closeNow(); },
       "receiveThread:" + std::string(strerror(EBADF)) + "(" + std::to_string(EBADF) + ")"},
      {"replaced by /dev/null",
       [](AdoptedSocket& socket) {
         const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
         dup2(devNull, socket.fd());
         close(devNull);
       },
       "readSock: socket read failed " + std::string(strerror(ENOTSOCK)) + "(" +
           std::to_string(ENOTSOCK) + ")"},
  };
  for (const DescriptorFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    LogCapture log;
    UdpPeer peer(Family::kV4);
    AdoptedSocket adopted;
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    wrapper->setParam(adopted.adoptingParam(peer.port()));
    FaultOnFirstDelivery faulty(adopted, fault.apply);
    RxInbox inbox;
    inbox.setHook(faulty.hook());
    wrapper->setRxCallBack(&inbox, RxInbox::callback);
    peer.sendTo(adopted.port(), patternDatagram(20, 1));
    ASSERT_TRUE(inbox.waitForCount(1));
    ASSERT_TRUE(log.waitForMessage(fault.line));
    const auto windowStart = steady_clock::now();
    const int64_t cpuBefore = faulty.receiveThreadCpuNs();
    std::this_thread::sleep_for(milliseconds(1000));
    const int64_t cpuUsed = faulty.receiveThreadCpuNs() - cpuBefore;
    // With the repeats it left out, the line after the first says so.
    const size_t lines = log.countPrefix(fault.line);
    // A loaded machine may let the window outlast its second.
    const auto window =
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - windowStart).count();
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2u + static_cast<size_t>(window / 1000)) << "in " << window << " ms";
    EXPECT_LT(cpuUsed, 20000000) << "ns of CPU in " << window << " ms";

    // Right after a line the pass has all of its 500 ms still to sleep.
    log.clear();
    ASSERT_TRUE(log.waitFor([&](const LogLine& line) {
      return line.message.rfind(fault.line + " [", 0) == 0;
    })) << "a line that says how many it left out";
    const auto stopStart = steady_clock::now();
    wrapper->setRxCallBack(nullptr, nullptr);
    EXPECT_LT(steady_clock::now() - stopStart, milliseconds(250));
    EXPECT_TRUE(log.contains("receiveThread:leave ERROR=0"));
    EXPECT_EQ(0u, log.countPrefix("@@@ ASSERT @@@"));
  }
}

// A second reader of the socket: a thread of the caller's, blocked in its
// own receive, that takes the datagrams it is woken for first.
class RivalReader {
 public:
  explicit RivalReader(const AdoptedSocket& socket) : mSocket(socket), mThread([this] { run(); }) {}
  ~RivalReader() {
    mEnding.store(true);
    UdpPeer waker(Family::kV4);
    while (!mEnded.load()) {
      waker.sendTo(mSocket.port(), patternDatagram(4, 0));
      std::this_thread::sleep_for(milliseconds(1));
    }
    mThread.join();
  }
  RivalReader(const RivalReader&) = delete;
  RivalReader& operator=(const RivalReader&) = delete;

  size_t taken() const { return mTaken.load(); }

 private:
  void run() {
    char scratch[64];
    while (!mEnding.load()) {
      if (recv(mSocket.fd(), scratch, sizeof(scratch), 0) >= 0) mTaken.fetch_add(1);
    }
    mEnded.store(true);
  }

  const AdoptedSocket& mSocket;
  std::atomic<bool> mEnding{false};
  std::atomic<bool> mEnded{false};
  std::atomic<size_t> mTaken{0};
  std::thread mThread;
};

// Waits until the `sent` datagrams of a round have all been taken by one
// reader or the other; the rival had taken `rivalBefore` when it began.
bool waitUntilAllTaken(const RxInbox& inbox, const RivalReader& rival, size_t rivalBefore,
                       size_t sent) {
  const auto deadline = steady_clock::now() + milliseconds(5000);
  while (inbox.count() + (rival.taken() - rivalBefore) < sent) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Stops reception and returns whether it returned within `limit`. A stop
// stuck in a receive is freed with datagrams, so that a failing test still
// ends; if even that fails, the process ends loudly instead of hanging.
bool stopsWithin(const android::sp<SocketWrapper>& wrapper, const AdoptedSocket& socket,
                 milliseconds limit) {
  auto stopped = std::async(std::launch::async, [&] { wrapper->setRxCallBack(nullptr, nullptr); });
  if (stopped.wait_for(limit) == std::future_status::ready) return true;
  UdpPeer rescuer(Family::kV4);
  for (int i = 0; i < 1000 && stopped.wait_for(milliseconds(5)) != std::future_status::ready; ++i) {
    rescuer.sendTo(socket.port(), patternDatagram(4, 0));
  }
  if (stopped.wait_for(milliseconds(0)) != std::future_status::ready) {
    fprintf(stderr, "stop stuck in a receive\n");
    abort();
  }
  return false;
}

// Every round leaves the last datagrams to chance between the two readers:
// whenever the wrapper was woken for one that the rival took, its receive
// must find nothing and go back to the wait, where the stop reaches it.
TEST(ReceiveAdoptedSocketTest, StopsPromptlyWhileAnotherThreadReadsTheSameBlockingSocket) {
  LogCapture log;
  UdpPeer peer(Family::kV4);
  AdoptedSocket adopted;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(adopted.adoptingParam(peer.port()));
  RivalReader rival(adopted);
  constexpr int kRounds = 20;
  constexpr size_t kPerRound = 20;
  size_t sent = 0;
  size_t delivered = 0;
  int promptStops = 0;
  for (int round = 0; round < kRounds; ++round) {
    RxInbox inbox;
    wrapper->setRxCallBack(&inbox, RxInbox::callback);
    const size_t rivalBefore = rival.taken();
    for (size_t i = 0; i < kPerRound; ++i) {
      peer.sendTo(adopted.port(), patternDatagram(20, static_cast<uint16_t>(sent + i)));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sent += kPerRound;
    ASSERT_TRUE(waitUntilAllTaken(inbox, rival, rivalBefore, kPerRound)) << "round " << round;
    promptStops += stopsWithin(wrapper, adopted, milliseconds(1000)) ? 1 : 0;
    delivered += inbox.count();
  }
  EXPECT_EQ(kRounds, promptStops);
  EXPECT_EQ(sent, delivered + rival.taken());
  EXPECT_EQ(0u, log.countPrefix("readSock: socket read failed"));
  EXPECT_EQ(static_cast<size_t>(kRounds), log.count("receiveThread:leave ERROR=0"));
}

}  // namespace
}  // namespace test
}  // namespace quorin
