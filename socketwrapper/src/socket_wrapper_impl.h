// SPDX-License-Identifier: Apache-2.0
// The object's implementation record: the state beyond the members the public
// header lays out, and the helpers of every source. A nested class of
// SocketWrapper, so that its helpers reach the object's private members;
// hidden, so that none of it enters the shared library's symbol table.
#ifndef QUORIN_SOCKETWRAPPER_SOCKET_WRAPPER_IMPL_H
#define QUORIN_SOCKETWRAPPER_SOCKET_WRAPPER_IMPL_H

#include <SocketWrapper.h>

#include "log_repeat_limit.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorin {
namespace sw {
// The receive thread's own records (receive_loop.h).
enum class PassStep : int;
struct ReceiveLoop;
}  // namespace sw
}  // namespace quorin

struct __attribute__((visibility("hidden"))) SocketWrapper::Impl {
  explicit Impl(SocketWrapper& owner) : mOwner(owner) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The object whose original members the helpers work on beside these.
  SocketWrapper& mOwner;

  // Set once a set-up has put a descriptor in mParam.sockfd: only then does the
  // object tag, send on, receive from or untag it. Relaxed order is enough:
  // the flag guards nothing that its readers do not reach in order already.
  // It is written only by a first set, together with the rest of mParam,
  // which callers order before their other calls themselves; the receive
  // thread reads it after its creation, and a first set while it runs is
  // refused.
  std::atomic<bool> mSocketInUse{false};

  // The errno of the failure that set the owner's sticky error (the wake-up
  // pipe, the socket's creation or bind, a connect), 0 while it is clear.
  // Written before the flag and never cleared; read by setParam and
  // setRxCallBack on the caller's threads.
  std::atomic<int> mStickyError{0};

  // Figures for getStats beyond the owner's counters.
  std::atomic<int32_t> mLastSendError{0};
  std::atomic<uint64_t> mReceivedDatagrams{0};
  std::atomic<uint64_t> mTruncatedDatagrams{0};
  // What the reads met, for getStats.
  std::atomic<uint64_t> mReceiveCalls{0};
  std::atomic<uint64_t> mReceiveFailures{0};
  std::atomic<int32_t> mLastReceiveError{0};
  std::atomic<uint64_t> mControlTruncated{0};
  std::atomic<uint64_t> mCoalescedReads{0};
  std::atomic<int32_t> mReceiveBatch{0};

  // Drops the sockets the object used before the one in force counted, so
  // that kernel_drops stays the object's over a first set that replaces its
  // socket. Only first sets write these, and getStats does not run beside one.
  int64_t mEarlierSocketsDrops = 0;
  // The socket the latest first set let go of and its drops then, until a
  // set-up tells whether the next socket is another one.
  struct ReleasedSocket {
    bool pending = false;
    uint64_t cookie = 0;  // the kernel's identity of the socket; 0 if unknown
    int64_t drops = -1;
  } mReleasedSocket;

  // The low two bits of the TOS / traffic class.
  uint32_t mEcn = 0;
  // RX_INFO_* bits asked for, read by each receive thread when it starts.
  std::atomic<uint32_t> mRxInfo{0};
  // The RX_INFO_* bits whose socket options a receive thread switched on;
  // only receive threads, one after the other, touch it.
  uint32_t mRxOptionsOn = 0;
  // Coalesced receive asked for, read by each receive thread when it starts,
  // and whether a receive thread switched UDP_GRO on (as mRxOptionsOn).
  std::atomic<bool> mRxGro{false};
  bool mRxGroOn = false;

  // The lines the data path may be made to write again and again, each held
  // to one a second for this object: a flood on one stream neither hides
  // another stream's lines nor is hidden by them.
  enum class RepeatedLine : int {
    kReadFailed,     // a failed read (the thread's two lines, or readSock's)
    kEmptyDatagram,  // an empty datagram
    kWaitFailed,     // a wait, or a read before it, on a descriptor that fails
    kErrorReport,    // error reports taken from the socket's error queue
    kSendFailed,     // a failed send (its line, and the assertion line after it)
    kCount,
  };
  quorin::sw::RepeatLimit mRepeatLimits[static_cast<int>(RepeatedLine::kCount)];
  // Whether a line of `line` may be written now; *leftOut as RepeatLimit's.
  bool admitLine(RepeatedLine line, uint64_t* leftOut) {
    return mRepeatLimits[static_cast<int>(line)].admit(leftOut);
  }

  // Which of the batch send's system calls this object has found refused;
  // bits only ever get set, so a refusal is not tried again.
  std::atomic<uint8_t> mBatchRefusals{0};

  // Set-up (socket_setup.cpp). Each returns the errno of its first failed
  // step, 0 when every step took.
  int setUp();
  int applyLaterSet(const Sock_param& param);
  int connectToPeer();
  // Sets the sticky error; the first failure's errno is the one kept.
  void setStickyError(int error);
  // What setParam and setRxCallBack return after a call whose own first
  // failure was `error`: the sticky error's, once there is one.
  int resultOf(int error) const;
  void releaseEarlierSocket();

  // Reception (receive_thread.cpp, receive_pass.cpp, receive_delivery.cpp).
  using PassStep = quorin::sw::PassStep;
  using ReceiveLoop = quorin::sw::ReceiveLoop;
  void stopReceiving();
  void runReceivePasses(int sockfd);
  void runPasses(int sockfd, ReceiveLoop& loop);
  void logStatisticsWhenDue(int64_t* referenceSecond);
  void logStatistics();
  void waitOnPipeAlone(int timeoutMs);
  PassStep readBeforeWaiting(int sockfd, ReceiveLoop& loop);
  PassStep waitForSocketOrPipe(int sockfd, ReceiveLoop& loop);
  PassStep readAnnounced(int sockfd, ReceiveLoop& loop, short revents);
  PassStep readFound(int sockfd, ReceiveLoop& loop, int received, int error);
  bool takeErrorReports(int sockfd, bool log);
  void logFailedRead(int error);
  void logFailedWait(int error);
  void countReceiveFailure(int error);
  void deliverSlots(ReceiveLoop& loop, size_t count);
  void deliverCoalesced(ReceiveLoop& loop, size_t datagrams);
  void deliverSlot(ReceiveLoop& loop, size_t index);
  void countReceived(uint64_t datagrams, uint64_t bytes, uint64_t truncated);

  // Figures that outlive a socket (statistics.cpp).
  void rememberReleasedSocket(int sockfd);
  void settleReleasedSocket(int sockfd);

  // Sending and its figures (send_accounting.cpp, statistics.cpp).
  void countSends(uint64_t datagrams, uint64_t bytes, int error);
  int failSend(const char* function, int error);
  void readSocketGauges(Sock_stats* stats);

  // Batch sending (transmit_batch.cpp).
  int sendBatchCalls(int sockfd, const android::sp<android::ABuffer>* buffers, size_t count);
  int sendBatchOneByOne(const android::sp<android::ABuffer>* buffers, size_t count, size_t sent);
  int failBatchWithoutSocket(const android::sp<android::ABuffer>* buffers, size_t count);
  uint8_t batchRefusalsFor(int sockfd);
  uint8_t refuseBatchCall(uint8_t refusal, int error);
};

#endif  // QUORIN_SOCKETWRAPPER_SOCKET_WRAPPER_IMPL_H
