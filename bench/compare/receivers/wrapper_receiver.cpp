// SPDX-License-Identifier: Apache-2.0
#include "compare/receivers/wrapper_receiver.h"

#include "loopback/adopting_record.h"
#include "testkit/address_family.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace quorin {
namespace bench {
namespace compare {
namespace {

int deliverToSink(void* cookie, const android::sp<android::ABuffer>& buffer) {
  static_cast<DatagramSink*>(cookie)->onDatagram(static_cast<uint32_t>(buffer->int32Data()),
                                                 buffer->data(), buffer->size());
  return 0;
}

// What a receiver that asked for the information does with it: reads it.
int deliverWithInformation(void* cookie, const android::sp<android::ABuffer>& buffer) {
  android::sp<android::AMessage> meta = buffer->meta();
  int64_t arrivalNs = 0;
  int32_t tos = 0;
  meta->findInt64("rx-time-ns", &arrivalNs);
  meta->findInt32("rx-tos", &tos);
  benchmark::DoNotOptimize(arrivalNs);
  benchmark::DoNotOptimize(tos);
  return deliverToSink(cookie, buffer);
}

// The same, and the sender's address, into a string the thread keeps.
int deliverWithSource(void* cookie, const android::sp<android::ABuffer>& buffer) {
  thread_local std::string source;
  buffer->meta()->findString("rx-source", &source);
  benchmark::DoNotOptimize(source.data());
  return deliverWithInformation(cookie, buffer);
}

testkit::Family familyOf(int fd) {
  sockaddr_storage address;
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return testkit::Family::kV4;
  }
  return testkit::toFamily(address.ss_family);
}

}  // namespace

void WrapperReceiver::prepareSocket(int fd) {
  if (!mCoalesced) return;
  const int on = 1;
  setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
}

void WrapperReceiver::start(int fd, DatagramSink* sink) {
  mWrapper = new SocketWrapper();
  mWrapper->setParam(adoptingRecord(fd, familyOf(fd)));
  mWrapper->setRxInfo(mRxInfo);
  mWrapper->setRxGro(mCoalesced);
  RxCallBack callback = deliverToSink;
  if (mRxInfo & RX_INFO_SOURCE) {
    callback = deliverWithSource;
  } else if (mRxInfo != 0) {
    callback = deliverWithInformation;
  }
  mWrapper->setRxCallBack(sink, callback);
}

void WrapperReceiver::stop() {
  mWrapper->setRxCallBack(nullptr, nullptr);
  mWrapper.clear();
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
