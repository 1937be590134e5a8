// SPDX-License-Identifier: Apache-2.0
#include "testkit/flood_sender.h"

#include <sys/socket.h>

#include <algorithm>

namespace quorin {
namespace testkit {
namespace {

constexpr size_t kMaxUdpPayload = 65507;

std::vector<uint8_t> rtpShapedPayload() {
  std::vector<uint8_t> payload(kMaxUdpPayload);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
  payload[0] = 0x80;
  payload[1] = 96;
  return payload;
}

}  // namespace

FloodSender::FloodSender(Family family, uint16_t toPort)
    : mOwnSocket(std::make_unique<UdpPeer>(family)),
      mFrom(*mOwnSocket),
      mToPort(toPort),
      mPayload(rtpShapedPayload()) {
  // Connected, the kernel looks the route up once instead of at every send.
  mOwnSocket->connectTo(toPort);
}

FloodSender::FloodSender(const UdpPeer& from, uint16_t toPort)
    : mFrom(from), mToPort(toPort), mPayload(rtpShapedPayload()) {}

bool FloodSender::sendOne(size_t size) {
  if (size >= 4) {
    mPayload[2] = static_cast<uint8_t>(mSequence >> 8);
    mPayload[3] = static_cast<uint8_t>(mSequence & 0xFF);
  }
  const long sent = mOwnSocket ? static_cast<long>(::send(mFrom.fd(), mPayload.data(), size, 0))
                               : mFrom.sendTo(mToPort, mPayload.data(), size);
  if (sent != static_cast<long>(size)) return false;
  ++mSequence;
  return true;
}

size_t FloodSender::send(size_t count, size_t size) {
  size = std::min(size, kMaxUdpPayload);
  size_t sent = 0;
  while (sent < count && sendOne(size)) ++sent;
  return sent;
}

size_t FloodSender::fillQueue(const UdpPeer& receiver, size_t count, size_t size) {
  const long dropsBefore = receiver.drops();
  if (dropsBefore < 0) return send(count, size);
  // Loopback delivers during the send itself, so a drop shows at once; probe
  // for it in steps to keep the table reads rare.
  constexpr size_t kProbeEvery = 64;
  size_t sent = 0;
  while (sent < count) {
    const size_t step = std::min(count - sent, kProbeEvery);
    const size_t accepted = send(step, size);
    sent += accepted;
    const long dropped = receiver.drops() - dropsBefore;
    // Another sender's datagrams may have been dropped too.
    if (dropped > 0) return sent - std::min(sent, static_cast<size_t>(dropped));
    if (accepted < step) break;
  }
  return sent;
}

}  // namespace testkit
}  // namespace quorin
