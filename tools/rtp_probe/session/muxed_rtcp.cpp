// SPDX-License-Identifier: Apache-2.0
#include "session/muxed_rtcp.h"

#include "session/clock.h"
#include "session/probe_socket.h"
#include "wire/rtp_packet.h"

#include <cstring>

namespace rtp_probe {

void MuxedRtcp::start(Receiver receiver) {
  std::lock_guard<std::mutex> lock(mMutex);
  mReceiver = std::move(receiver);
}

void MuxedRtcp::stop() {
  std::lock_guard<std::mutex> lock(mMutex);
  mReceiver = nullptr;
}

// The library sends only to the peer of a connected socket; to any other
// address the probe sends on the socket itself.
bool MuxedRtcp::send(const std::vector<uint8_t>& compound, const std::optional<Endpoint>& to) {
  if (compound.empty()) return false;
  if (!mConnected) {
    if (!to || !sendDatagram(mFd, compound, *to)) return false;
  } else {
    android::sp<android::ABuffer> buffer = new android::ABuffer(compound.size());
    memcpy(buffer->data(), compound.data(), compound.size());
    if (mWrapper.writeSock(buffer) < 0) return false;
  }
  mSent.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void MuxedRtcp::deliver(const uint8_t* data, size_t size, const std::optional<Endpoint>& from,
                        int64_t arrivalNs) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mReceiver) mReceiver(data, size, from, arrivalNs);
}

}  // namespace rtp_probe

namespace rtp_probe {

int MuxedRtcp::readFrom(SocketWrapper& wrapper) {
  wrapper.setRxInfo(RX_INFO_ARRIVAL_TIME);
  return wrapper.setRxCallBack(this, onDatagram);
}

int MuxedRtcp::onDatagram(void* cookie, const android::sp<android::ABuffer>& buffer) {
  if (!isRtcp(buffer->data(), buffer->size())) return 0;
  int64_t arrivalNs = 0;
  if (!buffer->meta()->findInt64("rx-time-ns", &arrivalNs)) arrivalNs = wallClockNs();
  static_cast<MuxedRtcp*>(cookie)->deliver(buffer->data(), buffer->size(), std::nullopt, arrivalNs);
  return 0;
}

}  // namespace rtp_probe
