// SPDX-License-Identifier: Apache-2.0
// Wrappers brought to the brink of a failed send, one row per cause, for the
// failure tests of every send call: a new cause is one new row here, and the
// tests of writeSock and of writeSockBatch both meet it.
#ifndef QUORIN_TESTS_SUPPORT_SEND_FAILURE_SCENE_H
#define QUORIN_TESTS_SUPPORT_SEND_FAILURE_SCENE_H

#include <SocketWrapper.h>

#include <gtest/gtest.h>

#include "support/answering_cpu.h"
#include "support/batch_frame.h"
#include "support/log_capture.h"
#include "support/throttled_loopback.h"
#include "support/udp_peer.h"

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace quorin {
namespace test {

// A wrapper one send away from the failure, and what it needs kept alive.
struct SendFailureScene {
  // The namespace the scene's sockets were made in, when it needs one of its
  // own; declared first, so that it goes last.
  std::unique_ptr<ThrottledLoopback> throttled;
  // Keeps the sends on a CPU that answers, when the failure is a port unreachable.
  std::unique_ptr<AnsweringCpuPin> answering;
  android::sp<SocketWrapper> wrapper;
  // What is sent until a send fails: writeSock sends the first size alone,
  // writeSockBatch the whole frame.
  std::vector<size_t> sizes = frameSizes(30, 1200, 700);
  std::unique_ptr<UdpPeer> peer;
  int adoptedFd = -1;
  std::string skipReason;  // why the scene cannot be made here: the test skips

  SendFailureScene() = default;
  ~SendFailureScene();
  SendFailureScene(const SendFailureScene&) = delete;
  SendFailureScene& operator=(const SendFailureScene&) = delete;
};

struct SendFailure {
  const char* name;
  void (*prepare)(SendFailureScene&);
  int error;
  bool expected;  // among the errors a caller is expected to handle: no assertion line
};

// Every cause, one row each.
const std::vector<SendFailure>& sendFailures();

void PrintTo(const SendFailure& failure, std::ostream* out);

// Names each case after its row.
struct SendFailureName {
  std::string operator()(const ::testing::TestParamInfo<SendFailure>& row) const {
    return row.param.name;
  }
};

// Checks what one failed call of `function` logged: its error line at error
// priority under the library's tag, then for an error the caller is not
// expected to handle the assertion line, and nothing else.
void expectFailureLines(const std::vector<LogLine>& lines, const std::string& function,
                        const SendFailure& failure);

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_SEND_FAILURE_SCENE_H
