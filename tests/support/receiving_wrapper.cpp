// SPDX-License-Identifier: Apache-2.0
#include "support/receiving_wrapper.h"

#include "testkit/data_usage.h"
#include "testkit/text_scanner.h"
#include "testkit/thread_probe.h"

#include <poll.h>

#include <cstdio>
#include <stdexcept>

namespace quorin {
namespace test {
namespace {

void pipeEndsFrom(const LogCapture& log, int* readEnd, int* writeEnd) {
  for (const auto& message : log.messages()) {
    if (testkit::TextScanner(message)
            .literal("SocketWrapper: readPipe=")
            .decimal(readEnd)
            .literal(", writePipe=")
            .decimal(writeEnd)
            .atEnd()) {
      return;
    }
  }
  throw std::runtime_error("no pipe line logged by the constructor");
}

}  // namespace

ReceivingWrapper::ReceivingWrapper(Family family, bool isBlock)
    : mPeer(family), mWrapper(new SocketWrapper()), mSockfd(-1), mReadPipe(-1), mWritePipe(-1) {
  pipeEndsFrom(mLog, &mReadPipe, &mWritePipe);
  Sock_param param = loopbackRecord(family, mPeer.port());
  param.isBlock = isBlock;
  mWrapper->setParam(param);
  Sock_param inForce;
  mWrapper->getParam(&inForce);
  mSockfd = inForce.sockfd;
}

long ReceivingWrapper::send(const std::vector<uint8_t>& bytes) {
  return mPeer.sendTo(localPortOf(mSockfd), bytes);
}

pid_t ReceivingWrapper::startAndWaitUntilWaiting(RxInbox& inbox) {
  const std::set<pid_t> before = testkit::threadIds();
  mWrapper->setRxCallBack(&inbox, RxInbox::callback);
  return testkit::waitForNewThreadInPoll(before);
}

bool ReceivingWrapper::pipeHoldsByte() const {
  pollfd readEnd{mReadPipe, POLLIN, 0};
  return poll(&readEnd, 1, 0) == 1 && (readEnd.revents & POLLIN) != 0;
}

std::string ReceivingWrapper::dataUsageLine(long long sent, long long received) const {
  return testkit::dataUsageLine({mSockfd, sent, received});
}

std::vector<uint8_t> patternDatagram(size_t size, uint16_t sequence) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 31 + 7) & 0xFF);
  if (size > 2) bytes[2] = static_cast<uint8_t>(sequence >> 8);
  if (size > 3) bytes[3] = static_cast<uint8_t>(sequence & 0xFF);
  return bytes;
}

std::string pointerText(const void* pointer) {
  char text[32];
  snprintf(text, sizeof(text), "%p", pointer);
  return text;
}

}  // namespace test
}  // namespace quorin
