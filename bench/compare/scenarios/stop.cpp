// SPDX-License-Identifier: Apache-2.0
#include "compare/scenarios/stop.h"

#include "compare/measure/clocks.h"
#include "compare/receivers/datagram_sink.h"
#include "compare/scenarios/bare_poll_thread.h"
#include "loopback/adopting_record.h"
#include "testkit/address_family.h"
#include "testkit/flood_sender.h"
#include "testkit/thread_probe.h"
#include "testkit/udp_peer.h"

#include <SocketWrapper.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace quorin {
namespace bench {
namespace compare {
namespace {

constexpr std::chrono::milliseconds kSettleTimeout(1000);
constexpr int64_t kSettleTimeoutNs = std::chrono::nanoseconds(kSettleTimeout).count();

// Learns which thread delivers: the wrapper's receive thread has no handle
// the bench could read its id from.
class TidSink final : public DatagramSink {
 public:
  void onDatagram(uint32_t, const uint8_t*, size_t) override {
    mTid.store(testkit::currentTid(), std::memory_order_release);
  }
  void reset() { mTid.store(0, std::memory_order_relaxed); }
  int waitTid() const {
    const int64_t deadline = monotonicNs() + kSettleTimeoutNs;
    while (mTid.load(std::memory_order_acquire) == 0 && monotonicNs() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return mTid.load(std::memory_order_acquire);
  }

 private:
  std::atomic<int> mTid{0};
};

int deliverToTidSink(void* cookie, const android::sp<android::ABuffer>& buffer) {
  static_cast<TidSink*>(cookie)->onDatagram(0, buffer->data(), buffer->size());
  return 0;
}

double timeWrapperStop(SocketWrapper& wrapper, TidSink& sink, testkit::FloodSender& poker) {
  sink.reset();
  wrapper.setRxCallBack(&sink, deliverToTidSink);
  poker.send(1, 64);
  const int tid = sink.waitTid();
  if (tid == 0 || !testkit::waitUntilInPoll(tid, kSettleTimeout)) {
    fprintf(stderr, "warning: receive thread not seen waiting before its stop\n");
  }
  const int64_t start = monotonicNs();
  wrapper.setRxCallBack(nullptr, nullptr);
  return static_cast<double>(monotonicNs() - start);
}

double timeBareStop(int fd) {
  BarePollThread thread(fd);
  int64_t deadline = monotonicNs() + kSettleTimeoutNs;
  while (thread.tid() == 0 && monotonicNs() < deadline) std::this_thread::yield();
  if (!testkit::waitUntilInPoll(thread.tid(), kSettleTimeout)) {
    fprintf(stderr, "warning: bare thread not seen waiting before its stop\n");
  }
  const int64_t start = monotonicNs();
  thread.stop();
  return static_cast<double>(monotonicNs() - start);
}

}  // namespace

StopSamples measureStops(int samples) {
  testkit::UdpPeer socket(testkit::Family::kV4);
  socket.growReceiveBuffer(1 << 20);
  testkit::FloodSender poker(socket.family(), socket.port());
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(adoptingRecord(socket.fd(), socket.family()));
  TidSink sink;
  StopSamples result;
  for (int i = 0; i < samples; ++i) {
    if (i % 2 == 0) {
      result.wrapperNs.push_back(timeWrapperStop(*wrapper, sink, poker));
      result.bareNs.push_back(timeBareStop(socket.fd()));
    } else {
      result.bareNs.push_back(timeBareStop(socket.fd()));
      result.wrapperNs.push_back(timeWrapperStop(*wrapper, sink, poker));
    }
  }
  return result;
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
