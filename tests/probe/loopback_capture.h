// SPDX-License-Identifier: Apache-2.0
// dumpcap on the loopback interface, for tests that read a capture of a live
// run: with `rtp-probe analyze`, or with tshark.
#ifndef QUORIN_TESTS_PROBE_LOOPBACK_CAPTURE_H
#define QUORIN_TESTS_PROBE_LOOPBACK_CAPTURE_H

#include "probe_process.h"

#include <memory>
#include <string>

namespace quorin {
namespace test {

bool dumpcapPresent();

// Writes the datagrams that `filter` takes to `path` from construction until
// stop().
class LoopbackCapture {
 public:
  LoopbackCapture(const std::string& filter, const std::string& path);
  bool ready() const { return mReady; }
  // What dumpcap said, once the last datagrams of the run reached it.
  ProbeOutcome stop();

 private:
  std::unique_ptr<ProbeProcess> mProcess;
  bool mReady = false;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_PROBE_LOOPBACK_CAPTURE_H
