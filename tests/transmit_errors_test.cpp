// Failed sends, each brought about by a real cause: the expected errors come
// back negated with one error line; any other error adds the assertion line
// and comes back negated too, so a send error never ends the caller.
#include <SocketWrapper.h>

#include <android/log.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/patterned_buffer.h"
#include "support/throttled_loopback.h"
#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <regex>
#include <string>

namespace quorin {
namespace test {
namespace {

using std::chrono::milliseconds;

// A wrapper brought to the brink of the failure, and what it needs kept alive.
struct Scene {
  android::sp<SocketWrapper> wrapper;
  size_t payload = 1200;
  std::unique_ptr<UdpPeer> peer;
  int adoptedFd = -1;
  std::string skipReason;

  ~Scene() {
    wrapper.clear();
    if (adoptedFd >= 0) close(adoptedFd);
  }
};

android::sp<SocketWrapper> wrapperFor(const Sock_param& param) {
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(param);
  return wrapper;
}

// Queued datagrams stay charged to the sender only where the loopback has a
// queue; the ordinary one hands them over at once and never fills up.
void fullSendBuffer(Scene& scene) {
  scene.skipReason = runInThrottledLoopback([&] {
    scene.peer = std::make_unique<UdpPeer>(Family::kV4);
    Sock_param param = loopbackParam(Family::kV4, scene.peer->port());
    param.isBlock = false;
    param.sendBufferSize = 4096;
    scene.wrapper = wrapperFor(param);
  });
}

// The first send draws the port-unreachable report that fails the next one.
void closedPeerPort(Scene& scene) {
  uint16_t port = 0;
  {
    UdpPeer gone(Family::kV4);
    port = gone.port();
  }
  scene.wrapper = wrapperFor(loopbackParam(Family::kV4, port));
}

void oversizeDatagram(Scene& scene) {
  scene.peer = std::make_unique<UdpPeer>(Family::kV4);
  scene.wrapper = wrapperFor(loopbackParam(Family::kV4, scene.peer->port()));
  scene.payload = 65507 + 1;
}

// An adopted socket is not connected by the set-up, so a send names no
// destination at all.
void adoptedUnconnectedSocket(Scene& scene) {
  scene.peer = std::make_unique<UdpPeer>(Family::kV4);
  scene.adoptedFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  ASSERT_GE(scene.adoptedFd, 0);
  Sock_param param = loopbackParam(Family::kV4, scene.peer->port());
  param.sockfd = scene.adoptedFd;
  scene.wrapper = wrapperFor(param);
}

void neverSetUp(Scene& scene) { scene.wrapper = new SocketWrapper(); }

struct FailureCase {
  const char* name;
  void (*prepare)(Scene&);
  int error;
  bool expected;
};

const FailureCase kFailures[] = {
    {"EAGAIN_FullSendBuffer", fullSendBuffer, EAGAIN, true},
    {"ECONNREFUSED_ClosedPeerPort", closedPeerPort, ECONNREFUSED, true},
    {"EMSGSIZE_OversizeDatagram", oversizeDatagram, EMSGSIZE, true},
    {"EDESTADDRREQ_AdoptedUnconnected", adoptedUnconnectedSocket, EDESTADDRREQ, false},
    {"EBADF_NeverSetUp", neverSetUp, EBADF, false},
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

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

std::string errorLineFor(int error) {
  return std::string("writeSock: socket write failed ") + strerror(error) + "(" +
         std::to_string(error) + ")";
}

class TransmitFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TransmitFailureTest, ReturnsTheNegatedErrorWithItsLines) {
  const FailureCase& failure = GetParam();
  LogCapture log;
  Scene scene;
  failure.prepare(scene);
  if (!scene.skipReason.empty()) GTEST_SKIP() << scene.skipReason;
  ASSERT_NE(nullptr, scene.wrapper.get());
  log.clear();

  EXPECT_EQ(-failure.error, sendUntilFailure(*scene.wrapper, scene.payload));

  const auto lines = log.lines();
  ASSERT_EQ(failure.expected ? 1u : 2u, lines.size());
  EXPECT_EQ(errorLineFor(failure.error), lines[0].message);
  EXPECT_EQ(ANDROID_LOG_ERROR, lines[0].priority);
  EXPECT_EQ(kLibraryTag, lines[0].tag);
  if (!failure.expected) {
    const std::regex assertion("@@@ ASSERT @@@: \\([^()]+:[0-9]+\\)unexpect error_no=" +
                               std::to_string(failure.error));
    EXPECT_TRUE(std::regex_match(lines[1].message, assertion)) << lines[1].message;
    EXPECT_EQ(ANDROID_LOG_ERROR, lines[1].priority);
  }
}

INSTANTIATE_TEST_SUITE_P(Causes, TransmitFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& row) {
                           return std::string(row.param.name);
                         });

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
