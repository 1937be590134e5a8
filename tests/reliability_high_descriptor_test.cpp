// SPDX-License-Identifier: Apache-2.0
// A socket and a wake-up pipe numbered above 1024, where a select read set
// could not hold them: the receive thread and a stop work as they do below.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/receiving_wrapper.h"
#include "support/rx_inbox.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"
#include "testkit/thread_probe.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

constexpr int kAbove = 1100;

// Occupies every descriptor up to kAbove, raising the soft limit when needed;
// undoes both when it goes.
class DescriptorsAbove1024 {
 public:
  DescriptorsAbove1024() {
    getrlimit(RLIMIT_NOFILE, &mSaved);
    rlimit raised = mSaved;
    if (raised.rlim_cur < kAbove + 64 && raised.rlim_max >= kAbove + 64) {
      raised.rlim_cur = kAbove + 64;
      setrlimit(RLIMIT_NOFILE, &raised);
    }
    int fd;
    while ((fd = dup(STDERR_FILENO)) >= 0) {
      mHeld.push_back(fd);
      if (fd >= kAbove) break;
    }
  }
  ~DescriptorsAbove1024() {
    for (int fd : mHeld) close(fd);
    setrlimit(RLIMIT_NOFILE, &mSaved);
  }
  bool reached() const { return !mHeld.empty() && mHeld.back() >= kAbove; }

 private:
  rlimit mSaved;
  std::vector<int> mHeld;
};

TEST(ReliabilityHighDescriptorTest, ReceivesSendsAndStopsAbove1024) {
  DescriptorsAbove1024 occupied;
  if (!occupied.reached()) GTEST_SKIP() << "the descriptor limit stays below " << kAbove;
  int sockfd = -1;
  {
    ReceivingWrapper rx;
    sockfd = rx.sockfd();
    ASSERT_GT(sockfd, 1024);
    ASSERT_GT(rx.readPipe(), 1024);
    RxInbox inbox;
    const pid_t receiver = rx.startAndWaitUntilWaiting(inbox);
    ASSERT_NE(0, receiver);
    for (uint16_t sequence = 1; sequence <= 3; ++sequence) rx.send(patternDatagram(300, sequence));
    ASSERT_TRUE(inbox.waitForCount(3));
    android::sp<android::ABuffer> outgoing = new android::ABuffer(10);
    ASSERT_EQ(10, rx.wrapper()->writeSock(outgoing));
    ASSERT_TRUE(rx.peer().receive().has_value());

    const auto deliveries = inbox.deliveries();
    for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
      EXPECT_EQ(sequence, deliveries[sequence - 1].slot);
    }

    ASSERT_TRUE(testkit::waitUntilInPoll(receiver));
    rx.stop();
    EXPECT_TRUE(rx.log().contains("receiveThread:wakeup by pipe"));
    EXPECT_TRUE(rx.log().contains("receiveThread:leave ERROR=0"));
    EXPECT_EQ(0u, rx.log().countPrefix("receiveThread:" + std::string(strerror(EBADF))));
    rx.destroy();
    EXPECT_TRUE(rx.log().contains(rx.dataUsageLine(10, 900)));
  }
  EXPECT_FALSE(isOpen(sockfd));
}

}  // namespace
}  // namespace test
}  // namespace quorin
