// Whether the receive thread's next pass receives at once or waits first.
#ifndef QUORIN_SOCKETWRAPPER_RECEIVE_PACING_H
#define QUORIN_SOCKETWRAPPER_RECEIVE_PACING_H

#include <cstdint>

namespace quorin {
namespace sw {

// Either order costs one system call too many when it guesses wrong: a
// receive tried on an empty queue fails, a wait on a full one returns at once.
// With datagrams queued the receive comes first. Right after a wait has
// delivered one, the guess follows what a receive tried at that point found
// last time, which tells a burst (the rest of a video frame already queued)
// from a paced stream (the queue empty after each datagram) on any machine,
// however slow its waits. While waiting first, a receive is tried now and then
// anyway, at intervals that double each time it finds nothing, so that a
// stream that turns bursty is noticed and a paced one pays almost nothing.
//
// Not thread-safe: state of one receive thread.
class ReceivePacing {
 public:
  bool tryFirst() const { return mTryFirst; }

  // A receive tried before waiting found a datagram, or nothing.
  void onTried(bool found) {
    if (mJudgingWokenTry) {
      mJudgingWokenTry = false;
      mTryAfterWake = found;
      mProbeInterval = found ? 1 : doubledInterval();
    }
    mTryFirst = found;
  }

  // A wait ended with a datagram delivered, or without one (timeout, wake-up
  // byte, nothing left to read, failure).
  void onWaited(bool delivered) {
    if (!delivered) {
      mTryFirst = false;
      return;
    }
    if (!mTryAfterWake && ++mWaitsSinceProbe < mProbeInterval) {
      mTryFirst = false;
      return;
    }
    mWaitsSinceProbe = 0;
    mJudgingWokenTry = true;
    mTryFirst = true;
  }

 private:
  static constexpr uint32_t kLongestProbeInterval = 64;

  uint32_t doubledInterval() const {
    return mProbeInterval >= kLongestProbeInterval / 2 ? kLongestProbeInterval : mProbeInterval * 2;
  }

  // A new thread may find datagrams that arrived before it started.
  bool mTryFirst = true;
  bool mTryAfterWake = true;
  // The next try is the first after a wait that delivered: its result
  // decides the guess.
  bool mJudgingWokenTry = false;
  uint32_t mProbeInterval = 1;
  uint32_t mWaitsSinceProbe = 0;
};

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_RECEIVE_PACING_H
