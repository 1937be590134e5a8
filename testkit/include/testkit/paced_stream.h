// SPDX-License-Identifier: Apache-2.0
// A loopback media stream between two SocketWrappers, paced so that the
// receiver always keeps up: the sender never has more than `window` datagrams
// in flight. Every datagram is regenerated on the receive thread from its
// index and compared byte for byte, so a loss, a duplicate, a reordering or a
// corrupted byte all show up as a mismatch at the first datagram concerned.
// The reliability test runs it at a modest size, the reliability bench at full
// size.
#ifndef QUORIN_TESTKIT_PACED_STREAM_H
#define QUORIN_TESTKIT_PACED_STREAM_H

#include <SocketWrapper.h>

#include "testkit/address_family.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorin {
namespace testkit {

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

// 1..4096 bytes; the first datagrams cover the edges, the rest are spread.
size_t streamDatagramSize(uint32_t index);

// Pseudo-random bytes unique to the index, with the sequence number (the
// index's low 16 bits) at bytes 2 and 3 where the datagram has them.
void fillStreamDatagram(uint32_t index, uint8_t* out, size_t size);

// The slot of a delivered datagram: sequence bytes it did not carry count as 0.
int32_t streamSlot(uint32_t index, size_t size);

class PacedStream {
 public:
  PacedStream(Family family, uint32_t count, uint32_t window)
      : mFamily(family), mCount(count), mWindow(window) {}
  PacedStream(const PacedStream&) = delete;
  PacedStream& operator=(const PacedStream&) = delete;

  // Sets both objects up, streams, stops and destroys them: their
  // "~SocketWrapper:dataUsage" lines have been logged when this returns.
  StreamReport run();

 private:
  Sock_param record(uint16_t peerPort, int32_t recvBufferSize) const;
  void sendAll(SocketWrapper& sender);
  bool waitForProgress(uint32_t delivered);
  static int onDatagram(void* cookie, const android::sp<android::ABuffer>& buffer);
  void check(android::ABuffer& buffer);

  const Family mFamily;
  const uint32_t mCount;
  const uint32_t mWindow;
  StreamReport mReport;
  std::atomic<uint32_t> mProgress{0};
  std::mutex mMutex;
  std::condition_variable mAdvanced;
  uint8_t mExpected[kStreamMaxDatagram];
};

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_PACED_STREAM_H
