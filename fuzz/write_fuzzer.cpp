// SPDX-License-Identifier: Apache-2.0
// Arbitrary buffer ranges handed to writeSock: any capacity, any valid range
// inside it, any slot, tracing on or off. Often the capacity ends right where
// the range does, so that a read past the range is a heap overflow that the
// address sanitizer reports. The datagram that reaches the peer must be
// exactly the range's bytes; a range too long for one datagram must come back
// as -EMSGSIZE.
#include <SocketWrapper.h>

#include <cutils/trace.h>
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

using quorin::fuzz::require;

constexpr size_t kLargestDatagram = 65507;
constexpr size_t kLargestCapacity = 70000;

void discardMarker(void*, char, const char*, int32_t) {}

class Sender {
 public:
  Sender() : mReceived(kLargestCapacity) {
    uint16_t sinkPort = 0;
    mSinkFd = quorin::fuzz::loopbackSocket(&sinkPort);
    const int big = 1 << 20;
    setsockopt(mSinkFd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    mWrapper = new SocketWrapper();
    Sock_param param;
    memset(&param, 0, sizeof(param));
    param.sockfd = -1;
    param.isBlock = true;
    param.sendBufferSize = big;
    quorin::fuzz::setIpv4Loopback(param.local_ip);
    quorin::fuzz::setIpv4Loopback(param.peer_ip);
    param.peer_port = sinkPort;
    mWrapper->setParam(param);
    quorin_trace_set_sink(discardMarker, nullptr);
  }

  void check(FuzzedDataProvider& in) {
    const size_t offset = in.ConsumeIntegralInRange<size_t>(0, kLargestCapacity);
    const size_t length = in.ConsumeIntegralInRange<size_t>(0, kLargestCapacity - offset);
    const size_t slack = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<size_t>(0, 64);
    const size_t capacity = offset + length + slack;
    android::sp<android::ABuffer> buffer = new android::ABuffer(capacity);
    fillFrom(in, buffer->base(), capacity);
    buffer->setRange(offset, length);
    buffer->setInt32Data(in.ConsumeIntegral<int32_t>());
    quorin_trace_set_enabled_tags(in.ConsumeBool() ? ATRACE_TAG_VIDEO : 0);

    const int result = mWrapper->writeSock(buffer);
    if (length > kLargestDatagram) {
      require(result == -EMSGSIZE, "an oversize range is refused with -EMSGSIZE");
      return;
    }
    require(result == static_cast<int>(length), "the whole range is sent");
    require(buffer->offset() == offset && buffer->size() == length, "the range is left alone");
    const ssize_t got = receiveOne();
    require(got == static_cast<ssize_t>(length) &&
                memcmp(mReceived.data(), buffer->base() + offset, length) == 0,
            "the datagram is exactly the valid range");
  }

 private:
  // The input's remaining bytes, repeated over the whole capacity.
  static void fillFrom(FuzzedDataProvider& in, uint8_t* out, size_t size) {
    std::vector<uint8_t> pattern = in.ConsumeBytes<uint8_t>(256);
    if (pattern.empty()) pattern.push_back(0x5A);
    // Doubling copies keep this cheap even for a one-byte pattern.
    size_t done = std::min(pattern.size(), size);
    memcpy(out, pattern.data(), done);
    while (done < size) {
      const size_t step = std::min(done, size - done);
      memcpy(out + done, out, step);
      done += step;
    }
  }

  ssize_t receiveOne() {
    pollfd ready{mSinkFd, POLLIN, 0};
    require(poll(&ready, 1, 5000) == 1, "the datagram arrives");
    return recv(mSinkFd, mReceived.data(), mReceived.size(), MSG_DONTWAIT);
  }

  int mSinkFd = -1;
  android::sp<SocketWrapper> mWrapper;
  std::vector<uint8_t> mReceived;
};

Sender* gSender = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorin::fuzz::silenceLog();
  gSender = new Sender();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  gSender->check(in);
  return 0;
}
