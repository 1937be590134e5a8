#include "loopback/udp_flood.h"

#include "loopback/loopback_address.h"
#include "testkit/loopback_record.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quorin {
namespace bench {
namespace {

constexpr size_t kMaxUdpPayload = 65507;

[[noreturn]] void die(const char* what) {
  perror(what);
  abort();
}

}  // namespace

UdpFlood::UdpFlood(int family, uint16_t port)
    : mFd(socket(family, SOCK_DGRAM, 0)), mSequence(0), mPayload(kMaxUdpPayload) {
  if (mFd < 0) die("socket");
  sockaddr_storage address;
  const socklen_t length = loopbackAddress(family, port, &address);
  if (connect(mFd, reinterpret_cast<sockaddr*>(&address), length) != 0) die("connect");
  for (size_t i = 0; i < mPayload.size(); ++i) mPayload[i] = static_cast<uint8_t>(i * 7 + 1);
  mPayload[0] = 0x80;
  mPayload[1] = 96;
}

UdpFlood::~UdpFlood() { close(mFd); }

uint16_t UdpFlood::localPort() const { return testkit::localPortOf(mFd); }

bool UdpFlood::sendOne(size_t size) {
  if (size >= 4) {
    mPayload[2] = static_cast<uint8_t>(mSequence >> 8);
    mPayload[3] = static_cast<uint8_t>(mSequence & 0xFF);
  }
  if (::send(mFd, mPayload.data(), size, 0) != static_cast<ssize_t>(size)) return false;
  ++mSequence;
  return true;
}

size_t UdpFlood::send(size_t count, size_t size) {
  if (size > kMaxUdpPayload) size = kMaxUdpPayload;
  size_t sent = 0;
  while (sent < count && sendOne(size)) ++sent;
  return sent;
}

size_t UdpFlood::fillQueue(const LoopbackReceiver& receiver, size_t count, size_t size) {
  if (size > kMaxUdpPayload) size = kMaxUdpPayload;
  const long dropsBefore = receiver.drops();
  if (dropsBefore < 0) return send(count, size);
  // Loopback delivers during the send itself, so a drop shows at once; probe
  // for it in steps to keep the table reads rare.
  constexpr size_t kProbeEvery = 64;
  size_t sent = 0;
  while (sent < count) {
    const size_t step = count - sent < kProbeEvery ? count - sent : kProbeEvery;
    const size_t accepted = send(step, size);
    sent += accepted;
    const long dropped = receiver.drops() - dropsBefore;
    if (dropped > 0) return sent - static_cast<size_t>(dropped);
    if (accepted < step) break;
  }
  return sent;
}

}  // namespace bench
}  // namespace quorin
