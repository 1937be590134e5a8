// SPDX-License-Identifier: Apache-2.0
// Starting and stopping the receive thread: the wake-up pipe, stops under
// load, threads ended by a failed connect, objects without a socket, and the
// log lines each step writes.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include <android/log.h>

#include "support/broadcast_peer.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"
#include "support/udp_peer.h"
#include "testkit/flood_thread.h"
#include "testkit/thread_probe.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;

std::string writePipeLine(int writePipe) {
  return "setRxCallBack:writePipe=" + std::to_string(writePipe);
}

// Lines the receive thread wrote, in order.
std::vector<std::string> receiveThreadLines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& message : log.messages()) {
    if (message.rfind("receiveThread:", 0) == 0) out.push_back(message);
  }
  return out;
}

bool waitForLeave(const LogCapture& log, int error, milliseconds timeout = milliseconds(5000)) {
  return log.waitForMessage("receiveThread:leave ERROR=" + std::to_string(error), timeout);
}

// A stop that never returns would hang the whole suite; end it loudly.
void stopWithin(ReceivingWrapper& rx, milliseconds limit) {
  auto stopped = std::async(std::launch::async, [&] { rx.stop(); });
  if (stopped.wait_for(limit) != std::future_status::ready) {
    fprintf(stderr, "stop did not return within %lld ms\n", static_cast<long long>(limit.count()));
    abort();
  }
}

TEST(ReceiveLifecycleTest, OneStartStopCycleLogsItsLinesInOrder) {
  ReceivingWrapper rx;
  RxInbox inbox;
  rx.log().clear();
  ASSERT_NE(0, rx.startAndWaitUntilWaiting(inbox));
  EXPECT_EQ(0, rx.wrapper()->setRxCallBack(nullptr, nullptr));

  struct Expected {
    std::string message;
    int priority;
  };
  const Expected inOrder[] = {
      {"setRxCallBack:enter cookie=" + pointerText(&inbox), ANDROID_LOG_INFO},
      {"setRxCallBack:rx_cb!=NULL, m_bStarted=0", ANDROID_LOG_INFO},
      {"receiveThread:enter", ANDROID_LOG_INFO},
      {"setRxCallBack:enter cookie=" + pointerText(nullptr), ANDROID_LOG_INFO},
      {"setRxCallBack:rx_cb=NULL, m_bStarted=1", ANDROID_LOG_INFO},
      {writePipeLine(rx.writePipe()), ANDROID_LOG_INFO},
  };
  // The two threads write these concurrently; only the thread's own order holds.
  const std::vector<std::string> racing = {"setRxCallBack:wakeup success, ret=1",
                                           "receiveThread:wakeup by pipe",
                                           "receiveThread:leave ERROR=0"};
  const auto lines = rx.log().lines();
  ASSERT_EQ(std::size(inOrder) + racing.size(), lines.size());
  for (size_t i = 0; i < std::size(inOrder); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_EQ(inOrder[i].message, lines[i].message);
    EXPECT_EQ(inOrder[i].priority, lines[i].priority);
    EXPECT_EQ(kLibraryTag, lines[i].tag);
  }
  std::vector<std::string> tail;
  for (size_t i = std::size(inOrder); i < lines.size(); ++i) {
    tail.push_back(lines[i].message);
    EXPECT_EQ(ANDROID_LOG_INFO, lines[i].priority);
  }
  EXPECT_TRUE(std::is_permutation(tail.begin(), tail.end(), racing.begin()));
  EXPECT_LT(std::find(tail.begin(), tail.end(), racing[1]),
            std::find(tail.begin(), tail.end(), racing[2]));
  EXPECT_FALSE(rx.pipeHoldsByte());
}

TEST(ReceiveLifecycleTest, StopWithoutThreadWritesNothingToThePipe) {
  ReceivingWrapper rx;
  rx.log().clear();
  EXPECT_EQ(0, rx.wrapper()->setRxCallBack(nullptr, nullptr));
  const std::vector<std::string> expected = {
      "setRxCallBack:enter cookie=" + pointerText(nullptr),
      "setRxCallBack:rx_cb=NULL, m_bStarted=0",
      "thread already stopped",
  };
  EXPECT_EQ(expected, rx.log().messages());
  EXPECT_FALSE(rx.pipeHoldsByte());
}

// A stop while the callback runs leaves its byte in the pipe; the next thread
// drains it, after a datagram that waits too.
TEST(ReceiveLifecycleTest, RestartDrainsTheWakeUpByteAfterAWaitingDatagram) {
  Gate gate;
  RxInbox held;
  RxInbox next;
  ReceivingWrapper rx;
  std::future<void> stopped;
  const Gate::OpenAtExit release(gate);
  held.setHook([&] { gate.wait(); });
  rx.wrapper()->setRxCallBack(&held, RxInbox::callback);
  rx.send(patternDatagram(10, 1));
  ASSERT_TRUE(held.waitForCount(1));
  stopped = std::async(std::launch::async, [&] { rx.stop(); });
  ASSERT_TRUE(rx.log().waitForMessage("setRxCallBack:wakeup success, ret=1"));
  gate.open();
  stopped.get();
  EXPECT_EQ(0u, rx.log().count("receiveThread:wakeup by pipe"));
  EXPECT_TRUE(rx.log().contains("receiveThread:leave ERROR=0"));
  EXPECT_TRUE(rx.pipeHoldsByte());

  rx.send(patternDatagram(20, 2));
  next.setHook([] { __android_log_print(ANDROID_LOG_INFO, "test", "delivered"); });
  rx.log().clear();
  rx.wrapper()->setRxCallBack(&next, RxInbox::callback);
  ASSERT_TRUE(rx.log().waitForMessage("receiveThread:wakeup by pipe"));
  const auto messages = rx.log().messages();
  EXPECT_LT(std::find(messages.begin(), messages.end(), "delivered"),
            std::find(messages.begin(), messages.end(), "receiveThread:wakeup by pipe"));

  // The new thread goes on receiving after the drain.
  rx.send(patternDatagram(30, 3));
  ASSERT_TRUE(next.waitForCount(2));
  EXPECT_FALSE(rx.pipeHoldsByte()) << "drained by the pass before this datagram's";
  rx.stop();
  EXPECT_EQ(20u, next.deliveries()[0].size);
  EXPECT_EQ(30u, next.deliveries()[1].size);
  rx.destroy();
  EXPECT_TRUE(rx.log().contains(rx.dataUsageLine(0, 60)));
}

TEST(ReceiveLifecycleTest, StopReturnsWhileDatagramsKeepArriving) {
  ReceivingWrapper rx;
  RxInbox inbox;
  const int threadsBefore = testkit::settledThreadCount();
  rx.wrapper()->setRxCallBack(&inbox, RxInbox::callback);
  testkit::FloodThread flood(rx.peer(), localPortOf(rx.sockfd()), {200, 200});
  ASSERT_TRUE(inbox.waitForCount(50));
  stopWithin(rx, milliseconds(5000));
  const size_t deliveredAtStop = inbox.count();
  EXPECT_TRUE(rx.log().contains("receiveThread:leave ERROR=0"));
  flood.stop();
  EXPECT_EQ(deliveredAtStop, inbox.count()) << "no callback after the stop returned";
  EXPECT_EQ(threadsBefore, threadCount());
}

TEST(ReceiveLifecycleTest, FailedReconnectEndsTheRunningThreadAndStopJoinsIt) {
  ReceivingWrapper rx;
  RxInbox inbox;
  const int threadsBefore = testkit::settledThreadCount();
  ASSERT_NE(0, rx.startAndWaitUntilWaiting(inbox));
  // A later set's connect that fails is the sticky error the call returns.
  EXPECT_EQ(-EACCES, rx.wrapper()->setParam(
                         broadcastPeerRecord(static_cast<uint16_t>(rx.peer().port() + 1))));
  ASSERT_TRUE(waitForLeave(rx.log(), 1));
  EXPECT_EQ(0u, rx.log().count("receiveThread:leave ERROR=0"));

  rx.log().clear();
  stopWithin(rx, milliseconds(2000));
  const std::vector<std::string> expected = {
      "setRxCallBack:enter cookie=" + pointerText(nullptr),
      "setRxCallBack:rx_cb=NULL, m_bStarted=1",
      writePipeLine(rx.writePipe()),
      "setRxCallBack:wakeup success, ret=1",
  };
  EXPECT_EQ(expected, rx.log().messages());
  EXPECT_TRUE(rx.pipeHoldsByte()) << "the ended thread drained nothing";
  EXPECT_EQ(threadsBefore, threadCount());
}

TEST(ReceiveLifecycleTest, ThreadAfterAFailedFirstConnectLeavesAtOnce) {
  LogCapture log;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(broadcastPeerRecord(5004));
  ASSERT_TRUE(log.contains("setUdpConnect: socket connect failed " + std::string(strerror(EACCES)) +
                           "(" + std::to_string(EACCES) + ")"));
  RxInbox inbox;
  EXPECT_EQ(-EACCES, wrapper->setRxCallBack(&inbox, RxInbox::callback));
  ASSERT_TRUE(waitForLeave(log, 1));
  const std::vector<std::string> expected = {"receiveThread:enter", "receiveThread:leave ERROR=1"};
  EXPECT_EQ(expected, receiveThreadLines(log));
  wrapper->setRxCallBack(nullptr, nullptr);
  EXPECT_TRUE(log.contains("setRxCallBack:rx_cb=NULL, m_bStarted=1"));
  EXPECT_EQ(0u, inbox.count());
}

// Threads get a stack no mapping can hold while this lives, so that thread
// creation fails.
class UncreatableThreads {
 public:
  UncreatableThreads() {
    pthread_getattr_default_np(&mSaved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 46);
    mApplied = pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~UncreatableThreads() {
    pthread_setattr_default_np(&mSaved);
    pthread_attr_destroy(&mSaved);
  }
  bool applied() const { return mApplied; }

 private:
  pthread_attr_t mSaved;
  bool mApplied = false;
};

TEST(ReceiveLifecycleTest, FailedThreadCreationReturnsToNotReceiving) {
  ReceivingWrapper rx;
  RxInbox inbox;
  {
    UncreatableThreads noThreads;
    if (!noThreads.applied()) GTEST_SKIP() << "default thread attributes cannot be changed";
    rx.log().clear();
    EXPECT_EQ(-EAGAIN, rx.wrapper()->setRxCallBack(&inbox, RxInbox::callback));
  }
  const auto lines = rx.log().lines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("setRxCallBack: create receive thread failed " + std::string(strerror(EAGAIN)) + "(" +
                std::to_string(EAGAIN) + ")",
            lines[2].message);
  EXPECT_EQ(ANDROID_LOG_ERROR, lines[2].priority);

  rx.log().clear();
  rx.stop();
  EXPECT_TRUE(rx.log().contains("thread already stopped"));
  EXPECT_FALSE(rx.pipeHoldsByte());
  // Not receiving, and no sticky error: a new start is allowed and works.
  EXPECT_EQ(0, rx.wrapper()->setRxCallBack(&inbox, RxInbox::callback));
  rx.send(patternDatagram(16, 4));
  EXPECT_TRUE(inbox.waitForCount(1));
  rx.stop();
}

// Descriptor 0 of a never-set-up object is only the zeroed record: a UDP
// socket placed there with a datagram queued must keep its datagram.
TEST(ReceiveLifecycleTest, ThreadOnAnObjectNeverSetUpTouchesNoDescriptor) {
  UdpPeer atZero(Family::kV4);
  UdpPeer sender(Family::kV4);
  const int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(0, dup2(atZero.fd(), 0));
  ASSERT_EQ(3, sender.sendTo(atZero.port(), "abc", 3));
  {
    LogCapture log;
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    RxInbox inbox;
    wrapper->setRxCallBack(&inbox, RxInbox::callback);
    EXPECT_TRUE(waitForLeave(log, 0));
    wrapper->setRxCallBack(nullptr, nullptr);
    const std::vector<std::string> expected = {"receiveThread:enter",
                                               "receiveThread:leave ERROR=0"};
    EXPECT_EQ(expected, receiveThreadLines(log));
    EXPECT_EQ(0u, inbox.count());
  }
  char byte[8];
  EXPECT_EQ(3, recv(0, byte, sizeof(byte), MSG_DONTWAIT));
  dup2(savedStdin, 0);
  close(savedStdin);
}

}  // namespace
}  // namespace test
}  // namespace quorin
