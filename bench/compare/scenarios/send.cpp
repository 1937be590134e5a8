// SPDX-License-Identifier: Apache-2.0
#include "compare/scenarios/send.h"

#include "compare/measure/clocks.h"
#include "testkit/address_family.h"
#include "testkit/loopback_record.h"
#include "testkit/udp_peer.h"

#include <SocketWrapper.h>
#include <cutils/trace.h>
#include <media/stagefright/foundation/ABuffer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorin {
namespace bench {
namespace compare {
namespace {

// The kernel rounds this up to its smallest queue: a few datagrams fill it.
constexpr int kTinyReceiveBuffer = 1;
constexpr int kPrefill = 256;
constexpr int kTurns = 20;

void discardMarker(void* /*context*/, char /*phase*/, const char* /*name*/, int32_t /*cookie*/) {}

int connectedSender(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in peer;
  memset(&peer, 0, sizeof(peer));
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
    perror("raw sender");
    abort();
  }
  return fd;
}

double rawSendNs(int fd, const android::sp<android::ABuffer>& buffer, int count) {
  const int64_t start = threadCpuNs();
  for (int i = 0; i < count; ++i) {
    if (send(fd, buffer->data(), buffer->size(), MSG_NOSIGNAL) < 0) abort();
  }
  return static_cast<double>(threadCpuNs() - start) / count;
}

double writeSockNs(SocketWrapper& wrapper, const android::sp<android::ABuffer>& buffer, int count) {
  const int64_t start = threadCpuNs();
  for (int i = 0; i < count; ++i) {
    if (wrapper.writeSock(buffer) < 0) abort();
  }
  return static_cast<double>(threadCpuNs() - start) / count;
}

}  // namespace

struct SendComparison::Sockets {
  testkit::UdpPeer sink{testkit::Family::kV4};
  int raw = connectedSender(sink.port());
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
};

SendComparison::SendComparison() : mSockets(new Sockets) {
  mSockets->sink.growReceiveBuffer(kTinyReceiveBuffer);
  mSockets->wrapper->setParam(
      testkit::loopbackRecord(mSockets->sink.family(), mSockets->sink.port()));
  quorin_trace_set_sink(discardMarker, nullptr);
}

SendComparison::~SendComparison() {
  quorin_trace_set_enabled_tags(0);
  quorin_trace_set_sink(nullptr, nullptr);
  close(mSockets->raw);
  delete mSockets;
}

SendCosts SendComparison::measure(size_t size, int count, int rotation) {
  android::sp<android::ABuffer> buffer = new android::ABuffer(size);
  memset(buffer->data(), 0x5A, size);
  buffer->setInt32Data(4711);
  rawSendNs(mSockets->raw, buffer, kPrefill);
  // Short turns in alternation: a burst of noise on the shared machine then
  // lands on all three senders alike.
  const int turn = count / kTurns > 0 ? count / kTurns : 1;
  double total[3] = {0, 0, 0};
  for (int round = 0; round < kTurns; ++round) {
    for (int step = 0; step < 3; ++step) {
      const int sender = (step + rotation + round) % 3;
      if (sender == 0) {
        total[0] += rawSendNs(mSockets->raw, buffer, turn);
      } else if (sender == 1) {
        total[1] += writeSockNs(*mSockets->wrapper, buffer, turn);
      } else {
        quorin_trace_set_enabled_tags(ATRACE_TAG_VIDEO);
        total[2] += writeSockNs(*mSockets->wrapper, buffer, turn);
        quorin_trace_set_enabled_tags(0);
      }
    }
  }
  SendCosts costs;
  costs.raw = total[0] / kTurns;
  costs.wrapper = total[1] / kTurns;
  costs.wrapperTraced = total[2] / kTurns;
  return costs;
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
