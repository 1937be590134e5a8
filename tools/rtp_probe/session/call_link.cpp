// SPDX-License-Identifier: Apache-2.0
#include "session/call_link.h"

#include <cstring>

namespace rtp_probe {

// Splits what arrives on the call's socket between an RTP receiver and a control handler, and
// sends control messages over the same socket. start() installs its callbacks before reception
// begins; a control datagram then goes through take(), which parses and checks it before the
// handler sees it. stop() does nothing on a link that is not started, so the destructor can repeat
// it.
CallLink::CallLink(android::sp<SocketWrapper> wrapper, const ReceiveSettings& settings,
                   CallAuthenticator& auth)
    : mWrapper(std::move(wrapper)), mReceiver(settings), mAuth(auth) {}

CallLink::~CallLink() { stop(); }

void CallLink::start(ControlHandler handler) {
  mHandler = std::move(handler);
  mReceiver.passOtherTo([this](const uint8_t* data, size_t size, const std::optional<Endpoint>&,
                               int64_t arrivalNs) { take(data, size, arrivalNs); });
  mReceiver.trackDelayVariation();
  mReceiver.startOn(*mWrapper);
  mStarted = true;
}

void CallLink::stop() {
  if (!mStarted) return;
  mWrapper->setRxCallBack(nullptr, nullptr);
  mStarted = false;
}

void CallLink::take(const uint8_t* data, size_t size, int64_t arrivalNs) {
  const std::optional<CallMessage> message = parseCallMessage(data, size);
  if (!message) return;
  // Only a message that parses but fails the check is counted; one that does not parse is dropped
  // without a trace.
  if (mAuth.check(*message, data, size) != CallCheck::kOk) {
    mRefused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  mHandler(*message, arrivalNs);
}

bool CallLink::send(CallMessageType type, const std::vector<uint8_t>& body, size_t padTo) {
  const std::vector<uint8_t> bytes = mAuth.build(type, body, padTo);
  android::sp<android::ABuffer> buffer = new android::ABuffer(bytes.size());
  memcpy(buffer->data(), bytes.data(), bytes.size());
  return mWrapper->writeSock(buffer) >= 0;
}

}  // namespace rtp_probe
