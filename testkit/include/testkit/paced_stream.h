// A loopback media stream between two SocketWrappers, paced so that the
// receiver always keeps up: the sender never has more than `window` datagrams
// in flight. Every datagram is regenerated on the receive thread from its
// index and compared byte for byte, so a loss, a duplicate, a reordering or a
// corrupted byte all show up as a mismatch at the first datagram concerned.
//
// Header-only and free of the test framework, so that the reliability bench
// program runs the same stream at full size.
#ifndef QUORIN_TESTS_SUPPORT_PACED_STREAM_H
#define QUORIN_TESTS_SUPPORT_PACED_STREAM_H

#include <SocketWrapper.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace quorin {
namespace test {

constexpr size_t kStreamMaxDatagram = 4096;

struct StreamReport {
  uint32_t sent = 0;       // writeSock calls that returned the datagram's length
  uint32_t delivered = 0;  // callbacks
  uint32_t mismatched = 0;
  int64_t firstMismatch = -1;  // index of the first delivery that was not the expected datagram
  uint32_t wrongSlot = 0;
  uint32_t writeErrors = 0;
  long long bytesSent = 0;
  long long bytesDelivered = 0;
  bool stalled = false;  // the receiver stopped making progress: something was lost
  int senderFd = -1;
  int receiverFd = -1;
  double seconds = 0;  // from the first send to the last delivery
};

namespace stream_detail {

inline uint32_t mix(uint32_t value) {
  value *= 0x9E3779B1u;
  value ^= value >> 15;
  value *= 0x85EBCA77u;
  value ^= value >> 13;
  return value;
}

}  // namespace stream_detail

// 1..4096 bytes; the first datagrams cover the edges, the rest are spread.
inline size_t streamDatagramSize(uint32_t index) {
  static constexpr size_t kEdges[] = {1, 2, 3, 4, 4096, 4095, 12, 1200};
  constexpr uint32_t kEdgeCount = sizeof(kEdges) / sizeof(kEdges[0]);
  if (index < kEdgeCount) return kEdges[index];
  return 1 + stream_detail::mix(index) % kStreamMaxDatagram;
}

inline uint16_t streamSequence(uint32_t index) { return static_cast<uint16_t>(index & 0xFFFF); }

// Pseudo-random bytes unique to the index, with the sequence number at
// bytes 2 and 3 where the datagram has them.
inline void fillStreamDatagram(uint32_t index, uint8_t* out, size_t size) {
  uint32_t state = stream_detail::mix(index) | 1u;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    out[i] = static_cast<uint8_t>(state >> 24);
  }
  const uint16_t sequence = streamSequence(index);
  if (size > 2) out[2] = static_cast<uint8_t>(sequence >> 8);
  if (size > 3) out[3] = static_cast<uint8_t>(sequence & 0xFF);
}

// The slot of a delivered datagram: sequence bytes it did not carry count as 0.
inline int32_t streamSlot(uint32_t index, size_t size) {
  const uint16_t sequence = streamSequence(index);
  if (size >= 4) return sequence;
  if (size == 3) return sequence & 0xFF00;
  return 0;
}

class PacedStream {
 public:
  PacedStream(int protocolVersion, uint32_t count, uint32_t window)
      : mProtocolVersion(protocolVersion), mCount(count), mWindow(window) {}

  // Sets both objects up, streams, stops and destroys them: their
  // "~SocketWrapper:dataUsage" lines have been logged when this returns.
  StreamReport run() {
    android::sp<SocketWrapper> receiver = new SocketWrapper();
    // Any port will do until the sender exists; the later set below
    // reconnects towards it, and connecting a UDP socket sends nothing.
    receiver->setParam(record(kPlaceholderPort, 1 << 20));
    mReport.receiverFd = descriptorOf(*receiver);
    android::sp<SocketWrapper> sender = new SocketWrapper();
    sender->setParam(record(localPortOf(mReport.receiverFd), 0));
    mReport.senderFd = descriptorOf(*sender);
    receiver->setParam(record(localPortOf(mReport.senderFd), 1 << 20));

    receiver->setRxCallBack(this, onDatagram);
    const auto start = std::chrono::steady_clock::now();
    sendAll(*sender);
    mReport.stalled = !waitForProgress(mReport.sent) || mReport.stalled;
    mReport.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    receiver->setRxCallBack(nullptr, nullptr);
    mReport.delivered = mProgress.load();
    receiver.clear();
    sender.clear();
    return mReport;
  }

 private:
  static constexpr uint16_t kPlaceholderPort = 9;
  static constexpr auto kStallTimeout = std::chrono::seconds(10);

  Sock_param record(uint16_t peerPort, int32_t recvBufferSize) const {
    Sock_param param;
    memset(&param, 0, sizeof(param));
    param.protocol_version = mProtocolVersion;
    param.sockfd = -1;
    param.isBlock = true;
    param.recvBufferSize = recvBufferSize;
    if (mProtocolVersion == 0) {
      const in_addr_t loopback = htonl(INADDR_LOOPBACK);
      memcpy(param.local_ip, &loopback, sizeof(loopback));
      memcpy(param.peer_ip, &loopback, sizeof(loopback));
    } else {
      memcpy(param.local_ip, &in6addr_loopback, sizeof(in6addr_loopback));
      memcpy(param.peer_ip, &in6addr_loopback, sizeof(in6addr_loopback));
    }
    param.peer_port = peerPort;
    return param;
  }

  static int descriptorOf(SocketWrapper& wrapper) {
    Sock_param param;
    wrapper.getParam(&param);
    return param.sockfd;
  }

  static uint16_t localPortOf(int fd) {
    sockaddr_storage local;
    socklen_t length = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }

  void sendAll(SocketWrapper& sender) {
    android::sp<android::ABuffer> buffer = new android::ABuffer(kStreamMaxDatagram);
    for (uint32_t index = 0; index < mCount; ++index) {
      if (index >= mWindow && !waitForProgress(index - mWindow + 1)) {
        mReport.stalled = true;
        return;
      }
      const size_t size = streamDatagramSize(index);
      buffer->setRange(0, size);
      fillStreamDatagram(index, buffer->data(), size);
      buffer->setInt32Data(static_cast<int32_t>(index));
      if (sender.writeSock(buffer) != static_cast<int>(size)) {
        ++mReport.writeErrors;
        continue;
      }
      ++mReport.sent;
      mReport.bytesSent += static_cast<long long>(size);
    }
  }

  bool waitForProgress(uint32_t delivered) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mAdvanced.wait_for(lock, kStallTimeout, [&] { return mProgress.load() >= delivered; });
  }

  static int onDatagram(void* cookie, const android::sp<android::ABuffer>& buffer) {
    static_cast<PacedStream*>(cookie)->check(*buffer);
    return 0;
  }

  // Runs on the receive thread only; the sender reads just mProgress.
  void check(android::ABuffer& buffer) {
    const uint32_t index = mProgress.load();
    const size_t size = streamDatagramSize(index);
    fillStreamDatagram(index, mExpected, size);
    const bool intact = buffer.size() == size && buffer.offset() == 0 &&
                        buffer.capacity() == kStreamMaxDatagram &&
                        memcmp(buffer.data(), mExpected, size) == 0;
    if (!intact) {
      if (mReport.firstMismatch < 0) mReport.firstMismatch = index;
      ++mReport.mismatched;
    } else if (buffer.int32Data() != streamSlot(index, size)) {
      ++mReport.wrongSlot;
    }
    mReport.bytesDelivered += static_cast<long long>(buffer.size());
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mProgress.store(index + 1);
    }
    mAdvanced.notify_one();
  }

  const int mProtocolVersion;
  const uint32_t mCount;
  const uint32_t mWindow;
  StreamReport mReport;
  std::atomic<uint32_t> mProgress{0};
  std::mutex mMutex;
  std::condition_variable mAdvanced;
  uint8_t mExpected[kStreamMaxDatagram];
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_PACED_STREAM_H
