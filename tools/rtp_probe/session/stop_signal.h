// SPDX-License-Identifier: Apache-2.0
// Ctrl-C and SIGTERM end a run early, with its report; a receiver that has
// its count ends it the same way. Both signals are
// blocked in every thread and taken by a thread of their own, so that no call
// of the library's receive thread is interrupted, and every wait of the run
// wakes at once instead of at its next poll. A second signal ends the process
// without a report, for a run that will not stop.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_STOP_SIGNAL_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_STOP_SIGNAL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace rtp_probe {

class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
  // starts later, and starts the thread that waits for them. REQUIRES: called
  // once, before any other thread exists. Returns false when the thread could
  // not be started (the signals then keep their default action).
  bool takeSignals();

  bool requested() const { return mRequested.load(std::memory_order_relaxed); }
  // Whether a signal, rather than the run itself, asked for the end.
  bool bySignal() const { return mBySignal.load(std::memory_order_relaxed); }
  // Ends the run as a signal would.
  void request();

  // Sleeps until `deadline` or a stop. Returns false when stopped.
  bool sleepUntil(Clock::time_point deadline) const;
  bool sleepFor(Clock::duration duration) const { return sleepUntil(Clock::now() + duration); }

 private:
  static void* waitForSignals(void* self);

  std::atomic<bool> mRequested{false};
  std::atomic<bool> mBySignal{false};
  mutable std::mutex mMutex;
  mutable std::condition_variable mWake;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_STOP_SIGNAL_H
