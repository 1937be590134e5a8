// SPDX-License-Identifier: Apache-2.0
#include "compare/receivers/libuv_receiver.h"

#include <uv.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quorin {
namespace bench {
namespace compare {
namespace {

constexpr size_t kDatagramCapacity = 4096;

class LibuvReceiver final : public Receiver {
 public:
  void start(int fd, DatagramSink* sink) override;
  void stop() override;

 private:
  static void allocate(uv_handle_t* handle, size_t suggested, uv_buf_t* buffer);
  static void received(uv_udp_t* handle, ssize_t length, const uv_buf_t* buffer,
                       const sockaddr* from, unsigned flags);
  static void stopAsked(uv_async_t* async);

  uv_loop_t mLoop;
  uv_udp_t mUdp;
  uv_async_t mStop;
  DatagramSink* mSink = nullptr;
  std::thread mThread;
};

// Freed in received(), which libuv calls with every buffer it was given. Set
// field by field: passed through uv_buf_init, the new block would be lost to
// the analyzer, which takes a library call for one that keeps nothing.
void LibuvReceiver::allocate(uv_handle_t* /*handle*/, size_t /*suggested*/, uv_buf_t* buffer) {
  buffer->base = static_cast<char*>(malloc(kDatagramCapacity));
  buffer->len = kDatagramCapacity;
}

void LibuvReceiver::received(uv_udp_t* handle, ssize_t length, const uv_buf_t* buffer,
                             const sockaddr* /*from*/, unsigned /*flags*/) {
  if (length > 0) {
    auto* self = static_cast<LibuvReceiver*>(handle->data);
    const auto* data = reinterpret_cast<const uint8_t*>(buffer->base);
    const size_t size = static_cast<size_t>(length);
    self->mSink->onDatagram(sequenceOf(data, size), data, size);
  }
  free(buffer->base);
}

void LibuvReceiver::stopAsked(uv_async_t* async) {
  auto* self = static_cast<LibuvReceiver*>(async->data);
  uv_udp_recv_stop(&self->mUdp);
  uv_close(reinterpret_cast<uv_handle_t*>(&self->mUdp), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&self->mStop), nullptr);
}

void LibuvReceiver::start(int fd, DatagramSink* sink) {
  mSink = sink;
  uv_loop_init(&mLoop);
  uv_udp_init(&mLoop, &mUdp);
  mUdp.data = this;
  // The handle closes its descriptor; the caller's stays open.
  if (uv_udp_open(&mUdp, dup(fd)) != 0) {
    fprintf(stderr, "uv_udp_open failed\n");
    abort();
  }
  uv_async_init(&mLoop, &mStop, stopAsked);
  mStop.data = this;
  uv_udp_recv_start(&mUdp, allocate, received);
  mThread = std::thread([this] { uv_run(&mLoop, UV_RUN_DEFAULT); });
}

void LibuvReceiver::stop() {
  uv_async_send(&mStop);
  mThread.join();
  uv_loop_close(&mLoop);
}

}  // namespace

std::unique_ptr<Receiver> makeLibuvReceiver() { return std::make_unique<LibuvReceiver>(); }

}  // namespace compare
}  // namespace bench
}  // namespace quorin
