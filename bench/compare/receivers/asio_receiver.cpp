// SPDX-License-Identifier: Apache-2.0
#include "compare/receivers/asio_receiver.h"

// The optimiser's null-dereference analysis reaches into Asio's scheduler
// after inlining and flags paths that Asio guards at run time.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace quorin {
namespace bench {
namespace compare {
namespace {

constexpr size_t kDatagramCapacity = 4096;

asio::ip::udp protocolOf(int fd) {
  sockaddr_storage address;
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
}

class AsioReceiver final : public Receiver {
 public:
  AsioReceiver() : mSocket(mContext) {}

  void start(int fd, DatagramSink* sink) override;
  void stop() override;

 private:
  void receiveNext();

  asio::io_context mContext;
  asio::ip::udp::socket mSocket;
  asio::ip::udp::endpoint mFrom;
  DatagramSink* mSink = nullptr;
  std::thread mThread;
};

void AsioReceiver::receiveNext() {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kDatagramCapacity]);
  uint8_t* data = buffer.get();
  mSocket.async_receive_from(
      asio::buffer(data, kDatagramCapacity), mFrom,
      [this, buffer = std::move(buffer)](const asio::error_code& error, size_t length) {
        // Aborted by the stop, or the socket is closed: either way, no more.
        if (error) return;
        if (length > 0) mSink->onDatagram(sequenceOf(buffer.get(), length), buffer.get(), length);
        receiveNext();
      });
}

void AsioReceiver::start(int fd, DatagramSink* sink) {
  mSink = sink;
  // The socket object closes its descriptor; the caller's stays open.
  mSocket.assign(protocolOf(fd), dup(fd));
  receiveNext();
  mThread = std::thread([this] { mContext.run(); });
}

void AsioReceiver::stop() {
  asio::post(mContext, [this] { mSocket.close(); });
  mThread.join();
}

}  // namespace

std::unique_ptr<Receiver> makeAsioReceiver() { return std::make_unique<AsioReceiver>(); }

}  // namespace compare
}  // namespace bench
}  // namespace quorin
