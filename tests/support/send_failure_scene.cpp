// SPDX-License-Identifier: Apache-2.0
#include "support/send_failure_scene.h"

#include <android/log.h>

#include "support/throttled_loopback.h"
#include "support/wrapper_for.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace quorin {
namespace test {
namespace {

constexpr size_t kOversize = 65507 + 1;

// Queued datagrams stay charged to the sender only where the loopback has a
// queue; the ordinary one hands them over at once and never fills up. There
// the small send buffer of a non-blocking socket is soon full.
void fullSendBuffer(SendFailureScene& scene) {
  scene.throttled = std::make_unique<ThrottledLoopback>([&] {
    scene.peer = std::make_unique<UdpPeer>(Family::kV4);
    Sock_param param = loopbackRecord(Family::kV4, scene.peer->port());
    param.isBlock = false;
    param.sendBufferSize = 4096;
    scene.wrapper = wrapperFor(param);
  });
  scene.skipReason = scene.throttled->skipReason();
}

// The first send draws the port-unreachable report that fails the next one.
void closedPeerPort(SendFailureScene& scene) {
  scene.answering = std::make_unique<AnsweringCpuPin>(Family::kV4);
  scene.skipReason = scene.answering->skipReason();
  uint16_t port = 0;
  {
    UdpPeer gone(Family::kV4);
    port = gone.port();
  }
  scene.wrapper = wrapperFor(loopbackRecord(Family::kV4, port));
}

void oversizeDatagram(SendFailureScene& scene) {
  scene.peer = std::make_unique<UdpPeer>(Family::kV4);
  scene.wrapper = wrapperFor(loopbackRecord(Family::kV4, scene.peer->port()));
  scene.sizes = {kOversize, 100, 100};
}

// An adopted socket is not connected by the set-up, so a send names no
// destination at all.
void adoptedUnconnectedSocket(SendFailureScene& scene) {
  scene.peer = std::make_unique<UdpPeer>(Family::kV4);
  scene.adoptedFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  ASSERT_GE(scene.adoptedFd, 0);
  Sock_param param = loopbackRecord(Family::kV4, scene.peer->port());
  param.sockfd = scene.adoptedFd;
  scene.wrapper = wrapperFor(param);
}

void neverSetUp(SendFailureScene& scene) { scene.wrapper = new SocketWrapper(); }

}  // namespace

SendFailureScene::~SendFailureScene() {
  wrapper.clear();
  if (adoptedFd >= 0) close(adoptedFd);
}

const std::vector<SendFailure>& sendFailures() {
  static const std::vector<SendFailure> rows = {
      {"EAGAIN_FullSendBuffer", fullSendBuffer, EAGAIN, true},
      {"ECONNREFUSED_ClosedPeerPort", closedPeerPort, ECONNREFUSED, true},
      {"EMSGSIZE_OversizeDatagram", oversizeDatagram, EMSGSIZE, true},
      {"EDESTADDRREQ_AdoptedUnconnected", adoptedUnconnectedSocket, EDESTADDRREQ, false},
      {"EBADF_NeverSetUp", neverSetUp, EBADF, false},
  };
  return rows;
}

void PrintTo(const SendFailure& failure, std::ostream* out) { *out << failure.name; }

void expectFailureLines(const std::vector<LogLine>& lines, const std::string& function,
                        const SendFailure& failure) {
  ASSERT_EQ(failure.expected ? 1u : 2u, lines.size());
  EXPECT_EQ(function + ": socket write failed " + strerror(failure.error) + "(" +
                std::to_string(failure.error) + ")",
            lines[0].message);
  EXPECT_EQ(ANDROID_LOG_ERROR, lines[0].priority);
  EXPECT_EQ(kLibraryTag, lines[0].tag);
  if (!failure.expected) {
    const std::regex assertion("@@@ ASSERT @@@: \\([^()]+:[0-9]+\\)unexpect error_no=" +
                               std::to_string(failure.error));
    EXPECT_TRUE(std::regex_match(lines[1].message, assertion)) << lines[1].message;
    EXPECT_EQ(ANDROID_LOG_ERROR, lines[1].priority);
  }
}

}  // namespace test
}  // namespace quorin
