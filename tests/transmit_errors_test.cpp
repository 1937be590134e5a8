// SPDX-License-Identifier: Apache-2.0
// Failed sends, each brought about by a real cause: the expected errors come
// back negated with one error line; any other error adds the assertion line
// and comes back negated too, so a send error never ends the caller.
#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/data_usage_log.h"
#include "support/log_capture.h"
#include "support/patterned_buffer.h"
#include "support/send_failure_scene.h"
#include "support/udp_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;

// Sends until a send does not report the whole payload; bounded, since each
// cause fails within a handful of sends.
int sendUntilFailure(SocketWrapper& wrapper, size_t payload) {
  auto buffer = patternedBuffer(payload);
  int result = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    result = wrapper.writeSock(buffer);
    if (result != static_cast<int>(payload)) break;
  }
  return result;
}

class TransmitFailureTest : public ::testing::TestWithParam<SendFailure> {};

TEST_P(TransmitFailureTest, ReturnsTheNegatedErrorWithItsLines) {
  const SendFailure& failure = GetParam();
  LogCapture log;
  SendFailureScene scene;
  failure.prepare(scene);
  if (!scene.skipReason.empty()) GTEST_SKIP() << scene.skipReason;
  ASSERT_NE(nullptr, scene.wrapper.get());
  const size_t payload = scene.sizes.front();
  log.clear();

  EXPECT_EQ(-failure.error, sendUntilFailure(*scene.wrapper, payload));

  ASSERT_NO_FATAL_FAILURE(expectFailureLines(log.lines(), "writeSock", failure));
  scene.wrapper.clear();
  auto usage = lastDataUsage(log);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(0, usage->sent % static_cast<long long>(payload)) << "only whole datagrams were sent";
}

INSTANTIATE_TEST_SUITE_P(Causes, TransmitFailureTest, ::testing::ValuesIn(sendFailures()),
                         SendFailureName());

// Descriptor 0 is what an object that was never set up holds; in a process
// whose stdin is a socket, a send there would reach someone else's peer.
TEST(TransmitWithoutSocketTest, SendsNothingOnDescriptorZero) {
  UdpPeer receiver(Family::kV4);
  UdpPeer stranger(Family::kV4);
  stranger.connectTo(receiver.port());
  const int savedStdin = dup(STDIN_FILENO);
  ASSERT_EQ(STDIN_FILENO, dup2(stranger.fd(), STDIN_FILENO));
  const char probe = 'p';
  const ssize_t probeSent = send(STDIN_FILENO, &probe, 1, MSG_NOSIGNAL);

  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  const int result = wrapper->writeSock(patternedBuffer(64));

  if (savedStdin >= 0) {
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
  } else {
    close(STDIN_FILENO);
  }
  ASSERT_EQ(1, probeSent) << "descriptor 0 cannot send: the check below would prove nothing";
  auto first = receiver.receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(1u, first->bytes.size());
  EXPECT_EQ(-EBADF, result);
  EXPECT_FALSE(receiver.receive(milliseconds(100)).has_value());
}

}  // namespace
}  // namespace test
}  // namespace quorin
