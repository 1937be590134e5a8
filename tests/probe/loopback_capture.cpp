// SPDX-License-Identifier: Apache-2.0
#include "loopback_capture.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace quorin {
namespace test {

bool dumpcapPresent() { return system("command -v dumpcap >/dev/null 2>&1") == 0; }

// A buffer of 32 MiB, so that bursts of video frames on a busy machine are
// all kept.
LoopbackCapture::LoopbackCapture(const std::string& filter, const std::string& path)
    : mProcess(ProbeProcess::command(
          {"dumpcap", "-q", "-B", "32", "-i", "lo", "-f", filter, "-w", path})) {
  mReady = mProcess->waitForError("Capturing on", kReadyTimeout);
  // The interface is open by then; a moment more for its filter.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

ProbeOutcome LoopbackCapture::stop() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  mProcess->signal(SIGINT);
  return mProcess->finish(kRunTimeout);
}

}  // namespace test
}  // namespace quorin
