// SPDX-License-Identifier: Apache-2.0
#include "session/stop_signal.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>

namespace rtp_probe {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool StopSignal::takeSignals() {
  const sigset_t set = stopSignals();
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return false;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, waitForSignals, this) != 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  pthread_detach(thread);
  return true;
}

void StopSignal::request() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mRequested.store(true, std::memory_order_relaxed);
  }
  mWake.notify_all();
}

bool StopSignal::sleepUntil(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mMutex);
  return !mWake.wait_until(lock, deadline, [this] { return requested(); });
}

void* StopSignal::waitForSignals(void* self) {
  const sigset_t set = stopSignals();
  int signal = 0;
  if (sigwait(&set, &signal) != 0) return nullptr;
  auto* stop = static_cast<StopSignal*>(self);
  stop->mBySignal.store(true, std::memory_order_relaxed);
  stop->request();
  if (sigwait(&set, &signal) != 0) return nullptr;
  // The shell's convention for a process ended by a signal.
  std::_Exit(128 + signal);
}

}  // namespace rtp_probe
