// The send counters as the receive thread's statistics line reports them:
// successes, failures (before and after set-up) and the bytes of successes.
#include <SocketWrapper.h>

#include <android/log.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/patterned_buffer.h"
#include "support/udp_peer.h"

#include <cerrno>
#include <chrono>
#include <string>

namespace quorin {
namespace test {
namespace {

int ignoreDatagram(void*, const android::sp<android::ABuffer>&) { return 0; }

bool isStatisticsLine(const LogLine& line) { return line.message.rfind("IMSSOCK DEBUG", 0) == 0; }

TEST(TransmitStatisticsTest, CountsSuccessesFailuresAndBytesSent) {
  LogCapture log;
  UdpPeer peer(Family::kV4);
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  ASSERT_EQ(-EBADF, wrapper->writeSock(patternedBuffer(10)));

  wrapper->setParam(loopbackParam(Family::kV4, peer.port()));
  Sock_param inForce;
  wrapper->getParam(&inForce);
  for (size_t length : {100u, 200u, 300u}) {
    ASSERT_EQ(static_cast<int>(length), wrapper->writeSock(patternedBuffer(length)));
  }
  ASSERT_EQ(-EMSGSIZE, wrapper->writeSock(patternedBuffer(65507 + 1)));

  // The thread takes its reference second on its first pass and reports two
  // seconds later: the figures are final by then.
  wrapper->setRxCallBack(nullptr, ignoreDatagram);
  ASSERT_TRUE(log.waitFor(isStatisticsLine, std::chrono::seconds(5)));
  wrapper->setRxCallBack(nullptr, nullptr);

  const std::string expected = "IMSSOCK DEBUG fd(" + std::to_string(inForce.sockfd) +
                               ") writeCount(3) writeFail(2) writeSize(600) receiveCount(0) "
                               "receiveSize(0)";
  for (const LogLine& line : log.lines()) {
    if (!isStatisticsLine(line)) continue;
    EXPECT_EQ(expected, line.message);
    EXPECT_EQ(ANDROID_LOG_INFO, line.priority);
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
