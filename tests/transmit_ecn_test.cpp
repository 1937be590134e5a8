// SPDX-License-Identifier: Apache-2.0
// ECN on send: the codepoint beside the DSCP in every datagram, remembered
// before the first set and applied at once after it.
#include <SocketWrapper.h>

#include <android/log.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/loopback_route.h"
#include "support/patterned_buffer.h"
#include "support/socket_probe.h"
#include "support/udp_peer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorin {
namespace test {
namespace {

// A wrapper marking DSCP 46 towards a peer that records the byte it receives.
Sock_param paramTowards(const LoopbackRoute& route, uint16_t peerPort) {
  Sock_param param = loopbackRecordOver(route, peerPort);
  param.dscp = 46;
  return param;
}

int byteSeenByPeer(SocketWrapper& wrapper, UdpPeer& peer) {
  if (wrapper.writeSock(patternedBuffer(20)) != 20) return -2;
  auto datagram = peer.receive();
  return datagram ? datagram->trafficClass : -3;
}

std::string ecnLine(uint32_t ecn, uint32_t trafficClass) {
  char line[64];
  snprintf(line, sizeof(line), "setEcn:enter ecn=%u, tos=0x%x", ecn, trafficClass);
  return line;
}

TEST(TransmitEcnTest, RememberedBeforeTheFirstSetAndAppliedAtOnceAfterIt) {
  for (const LoopbackRoute& route : kLoopbackRoutes) {
    SCOPED_TRACE(route.name);
    LogCapture log;
    UdpPeer peer(route.peerFamily, /*recordTrafficClass=*/true);
    android::sp<SocketWrapper> wrapper = new SocketWrapper();
    ASSERT_EQ(0, wrapper->setEcn(1));  // ECT(1)
    EXPECT_EQ(0u, log.countPrefix("setEcn")) << "nothing to apply yet, nothing logged";
    wrapper->setParam(paramTowards(route, peer.port()));
    EXPECT_EQ(0xB9, byteSeenByPeer(*wrapper, peer));
    EXPECT_EQ(1u, log.count("set ToS val: 0x2e\n")) << "the set-up's own line is unchanged";

    for (uint32_t ecn : {2u, 0u, 3u}) {
      ASSERT_EQ(0, wrapper->setEcn(ecn));
      EXPECT_EQ(static_cast<int>(0xB8 | ecn), byteSeenByPeer(*wrapper, peer));
      EXPECT_EQ(1u, log.count(ecnLine(ecn, 0xB8 | ecn)));
    }
    EXPECT_EQ(3u, log.countPrefix("setEcn"));
    EXPECT_TRUE(assertionMessages(log).empty());
  }
}

TEST(TransmitEcnTest, RefusedValuesAndOptionsAreReported) {
  LogCapture log;
  UdpPeer peer(Family::kV4, /*recordTrafficClass=*/true);
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  Sock_param param = loopbackRecord(Family::kV4, peer.port());
  param.dscp = 10;
  wrapper->setParam(param);
  ASSERT_EQ(0, wrapper->setEcn(1));
  for (uint32_t ecn : {4u, 255u, 0xFFFFFFFFu}) {
    EXPECT_EQ(-EINVAL, wrapper->setEcn(ecn)) << ecn;
  }
  EXPECT_EQ((10 << 2) | 1, byteSeenByPeer(*wrapper, peer)) << "a refused value changes nothing";
  EXPECT_EQ(1u, log.countPrefix("setEcn"));

  // A descriptor that is not a socket refuses the option, as at its set-up.
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  android::sp<SocketWrapper> adopter = new SocketWrapper();
  param.sockfd = pipeEnds[0];
  adopter->setParam(param);
  log.clear();
  EXPECT_EQ(-ENOTSOCK, adopter->setEcn(2));
  const std::vector<std::string> messages = assertionMessages(log, "socket_setup.cpp");
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ("setEcn: socket setsockopt dscp failed " + std::string(strerror(ENOTSOCK)) + "(" +
                std::to_string(ENOTSOCK) + ")",
            messages[0]);
  adopter.clear();
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

}  // namespace
}  // namespace test
}  // namespace quorin
