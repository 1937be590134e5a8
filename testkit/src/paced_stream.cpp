// SPDX-License-Identifier: Apache-2.0
#include "testkit/paced_stream.h"

#include "testkit/loopback_record.h"

#include <cstring>

namespace quorin {
namespace testkit {
namespace {

// Any port will do until the sender exists; a later set reconnects towards
// it, and connecting a UDP socket sends nothing.
constexpr uint16_t kPlaceholderPort = 9;
constexpr auto kStallTimeout = std::chrono::seconds(10);
constexpr int32_t kReceiveBufferBytes = 1 << 20;

uint32_t mix(uint32_t value) {
  value *= 0x9E3779B1u;
  value ^= value >> 15;
  value *= 0x85EBCA77u;
  value ^= value >> 13;
  return value;
}

uint16_t streamSequence(uint32_t index) { return static_cast<uint16_t>(index & 0xFFFF); }

int descriptorOf(SocketWrapper& wrapper) {
  Sock_param param;
  wrapper.getParam(&param);
  return param.sockfd;
}

}  // namespace

size_t streamDatagramSize(uint32_t index) {
  static constexpr size_t kEdges[] = {1, 2, 3, 4, 4096, 4095, 12, 1200};
  constexpr uint32_t kEdgeCount = sizeof(kEdges) / sizeof(kEdges[0]);
  if (index < kEdgeCount) return kEdges[index];
  return 1 + mix(index) % kStreamMaxDatagram;
}

void fillStreamDatagram(uint32_t index, uint8_t* out, size_t size) {
  uint32_t state = mix(index) | 1u;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    out[i] = static_cast<uint8_t>(state >> 24);
  }
  const uint16_t sequence = streamSequence(index);
  if (size > 2) out[2] = static_cast<uint8_t>(sequence >> 8);
  if (size > 3) out[3] = static_cast<uint8_t>(sequence & 0xFF);
}

int32_t streamSlot(uint32_t index, size_t size) {
  const uint16_t sequence = streamSequence(index);
  if (size >= 4) return sequence;
  if (size == 3) return sequence & 0xFF00;
  return 0;
}

StreamReport PacedStream::run() {
  android::sp<SocketWrapper> receiver = new SocketWrapper();
  receiver->setParam(record(kPlaceholderPort, kReceiveBufferBytes));
  mReport.receiverFd = descriptorOf(*receiver);
  android::sp<SocketWrapper> sender = new SocketWrapper();
  sender->setParam(record(localPortOf(mReport.receiverFd), 0));
  mReport.senderFd = descriptorOf(*sender);
  receiver->setParam(record(localPortOf(mReport.senderFd), kReceiveBufferBytes));

  receiver->setRxCallBack(this, onDatagram);
  const auto start = std::chrono::steady_clock::now();
  sendAll(*sender);
  mReport.stalled = !waitForProgress(mReport.sent) || mReport.stalled;
  mReport.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  receiver->setRxCallBack(nullptr, nullptr);
  mReport.delivered = mProgress.load();
  receiver.clear();
  sender.clear();
  return mReport;
}

Sock_param PacedStream::record(uint16_t peerPort, int32_t recvBufferSize) const {
  Sock_param param = loopbackRecord(mFamily, peerPort);
  param.recvBufferSize = recvBufferSize;
  return param;
}

void PacedStream::sendAll(SocketWrapper& sender) {
  android::sp<android::ABuffer> buffer = new android::ABuffer(kStreamMaxDatagram);
  for (uint32_t index = 0; index < mCount; ++index) {
    if (index >= mWindow && !waitForProgress(index - mWindow + 1)) {
      mReport.stalled = true;
      return;
    }
    const size_t size = streamDatagramSize(index);
    buffer->setRange(0, size);
    fillStreamDatagram(index, buffer->data(), size);
    buffer->setInt32Data(static_cast<int32_t>(index));
    if (sender.writeSock(buffer) != static_cast<int>(size)) {
      ++mReport.writeErrors;
      continue;
    }
    ++mReport.sent;
    mReport.bytesSent += static_cast<long long>(size);
  }
}

bool PacedStream::waitForProgress(uint32_t delivered) {
  std::unique_lock<std::mutex> lock(mMutex);
  return mAdvanced.wait_for(lock, kStallTimeout, [&] { return mProgress.load() >= delivered; });
}

int PacedStream::onDatagram(void* cookie, const android::sp<android::ABuffer>& buffer) {
  static_cast<PacedStream*>(cookie)->check(*buffer);
  return 0;
}

// Runs on the receive thread only; the sender reads just mProgress.
void PacedStream::check(android::ABuffer& buffer) {
  const uint32_t index = mProgress.load();
  const size_t size = streamDatagramSize(index);
  fillStreamDatagram(index, mExpected, size);
  const bool intact = buffer.size() == size && buffer.offset() == 0 &&
                      buffer.capacity() == kStreamMaxDatagram &&
                      memcmp(buffer.data(), mExpected, size) == 0;
  if (!intact) {
    if (mReport.firstMismatch < 0) mReport.firstMismatch = index;
    ++mReport.mismatched;
  } else if (buffer.int32Data() != streamSlot(index, size)) {
    ++mReport.wrongSlot;
  }
  mReport.bytesDelivered += static_cast<long long>(buffer.size());
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mProgress.store(index + 1);
  }
  mAdvanced.notify_one();
}

}  // namespace testkit
}  // namespace quorin
