// SPDX-License-Identifier: Apache-2.0
// A SocketWrapper set up on loopback towards a UdpPeer, with the log captured
// from before its construction, for tests of reception.
#ifndef QUORIN_TESTS_SUPPORT_RECEIVING_WRAPPER_H
#define QUORIN_TESTS_SUPPORT_RECEIVING_WRAPPER_H

#include <SocketWrapper.h>

#include "support/log_capture.h"
#include "support/rx_inbox.h"
#include "support/udp_peer.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorin {
namespace test {

class ReceivingWrapper {
 public:
  // Sets the wrapper up from loopbackRecord towards the peer; `isBlock` false
  // leaves its socket non-blocking.
  explicit ReceivingWrapper(Family family = Family::kV4, bool isBlock = true);
  ReceivingWrapper(const ReceivingWrapper&) = delete;
  ReceivingWrapper& operator=(const ReceivingWrapper&) = delete;

  LogCapture& log() { return mLog; }
  UdpPeer& peer() { return mPeer; }
  const android::sp<SocketWrapper>& wrapper() const { return mWrapper; }
  int sockfd() const { return mSockfd; }
  int readPipe() const { return mReadPipe; }
  int writePipe() const { return mWritePipe; }

  // Sends one datagram from the peer to the wrapper's socket.
  long send(const std::vector<uint8_t>& bytes);

  // Starts reception into `inbox`; returns once the new receive thread is
  // blocked in its wait, with that thread's id (0 if it never got there).
  pid_t startAndWaitUntilWaiting(RxInbox& inbox);
  void stop() { mWrapper->setRxCallBack(nullptr, nullptr); }
  // Drops the wrapper so that its destructor runs (and logs) now.
  void destroy() { mWrapper.clear(); }

  // Whether the wake-up pipe holds a byte that no pass drained.
  bool pipeHoldsByte() const;
  // The destructor's byte-count line for this wrapper.
  std::string dataUsageLine(long long sent, long long received) const;

 private:
  LogCapture mLog;
  UdpPeer mPeer;
  android::sp<SocketWrapper> mWrapper;
  int mSockfd;
  int mReadPipe;
  int mWritePipe;
};

// A datagram of `size` bytes whose byte i is (i * 31 + 7) & 0xFF, except
// bytes 2 and 3 (when it has them), which carry `sequence`.
std::vector<uint8_t> patternDatagram(size_t size, uint16_t sequence);

// printf's rendering of a pointer, as the library's "%p" shows it.
std::string pointerText(const void* pointer);

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_RECEIVING_WRAPPER_H
