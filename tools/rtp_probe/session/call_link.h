// SPDX-License-Identifier: Apache-2.0
// One end of a call on its SocketWrapper: the RTP of the far end's stream
// into a receiver, the control messages that share the port checked
// (session/call_auth.h) and handed on, and control messages sent on the same
// socket. The handler runs on the library's receive thread.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_LINK_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_LINK_H

#include <SocketWrapper.h>

#include "session/call_auth.h"
#include "session/rtp_receiver.h"
#include "wire/call_message.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace rtp_probe {

class CallLink {
 public:
  using ControlHandler = std::function<void(const CallMessage& message, int64_t arrivalNs)>;

  // `wrapper` is set up and connected to the far end; `auth` outlives the link.
  CallLink(android::sp<SocketWrapper> wrapper, const ReceiveSettings& settings,
           CallAuthenticator& auth);
  ~CallLink();
  CallLink(const CallLink&) = delete;
  CallLink& operator=(const CallLink&) = delete;

  // Starts reception; `handler` gets every control message that passed the
  // checks. REQUIRES: called once.
  void start(ControlHandler handler);
  // Returns once the handler runs no more.
  void stop();

  // False when it did not leave.
  bool send(CallMessageType type, const std::vector<uint8_t>& body, size_t padTo = 0);

  SocketWrapper& wrapper() { return *mWrapper; }
  RtpReceiver& receiver() { return mReceiver; }
  // Control messages refused: unsigned, with a wrong tag or replayed.
  uint64_t refused() const { return mRefused.load(std::memory_order_relaxed); }

 private:
  void take(const uint8_t* data, size_t size, int64_t arrivalNs);

  android::sp<SocketWrapper> mWrapper;
  RtpReceiver mReceiver;
  CallAuthenticator& mAuth;
  ControlHandler mHandler;
  bool mStarted = false;
  std::atomic<uint64_t> mRefused{0};
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_LINK_H
