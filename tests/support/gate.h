// SPDX-License-Identifier: Apache-2.0
// A one-shot gate: threads wait until another thread opens it, e.g. to hold
// the receive thread inside its callback while a test acts.
//
// A thread parked in a gate that a failing assertion never opens would keep
// any join of it waiting until the test's timeout. Open it from a guard:
//
//   Gate gate;                            // first: outlives the parked thread
//   ... objects whose destruction joins the thread ...
//   const Gate::OpenAtExit release(gate); // last: opens before they join
#ifndef QUORIN_TESTS_SUPPORT_GATE_H
#define QUORIN_TESTS_SUPPORT_GATE_H

#include <condition_variable>
#include <mutex>

namespace quorin {
namespace test {

class Gate {
 public:
  class OpenAtExit {
   public:
    explicit OpenAtExit(Gate& gate) : mGate(gate) {}
    ~OpenAtExit() { mGate.open(); }
    OpenAtExit(const OpenAtExit&) = delete;
    OpenAtExit& operator=(const OpenAtExit&) = delete;

   private:
    Gate& mGate;
  };

  void wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    mOpened.wait(lock, [&] { return mOpen; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mOpen = true;
    }
    mOpened.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mOpened;
  bool mOpen = false;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_GATE_H
