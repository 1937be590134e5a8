// SPDX-License-Identifier: Apache-2.0
// Sock_param records with arbitrary field values, handed to a first set and
// to a few later sets, with or without a running receive thread. Kept within
// what a caller may do and what stays on this machine: the family is 0 or 1
// (any other value is the specified fatal assertion), every address is a
// loopback one, an adopted socket is one the fuzzer made, and an interface
// name is empty, "lo" or one that no interface has (so a binding can never
// move traffic off loopback). Nothing is sent.
//
// Properties: the record read back follows the first-set / later-set rules
// field by field; the object leaves no descriptor and no accounting tag
// behind; an adopted socket stays open.
#include <SocketWrapper.h>

#include <cutils/qtaguid.h>
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"

#include <fcntl.h>

#include <climits>
#include <cstring>

namespace {

using quorin::fuzz::require;

void fillLoopback(FuzzedDataProvider& in, int32_t family, uint8_t (&ip)[16]) {
  in.ConsumeData(ip, sizeof(ip));  // bytes the family ignores stay arbitrary
  if (family == 0) {
    ip[0] = 127;  // all of 127.0.0.0/8 is local
    return;
  }
  if (in.ConsumeBool()) {
    memcpy(ip, &in6addr_loopback, sizeof(in6addr_loopback));
  } else {
    memset(ip, 0, 10);  // ::ffff:127.x.y.z, loopback through the IPv4 side
    ip[10] = 0xFF;
    ip[11] = 0xFF;
    ip[12] = 127;
  }
}

void fillInterfaceName(FuzzedDataProvider& in, char (&ifname)[16]) {
  in.ConsumeData(ifname, sizeof(ifname));
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      memset(ifname, 0, sizeof(ifname));
      break;
    case 1:
      memset(ifname, 0, sizeof(ifname));
      memcpy(ifname, "lo", 2);
      break;
    default:
      // No interface is named so: the binding fails, the rest goes on. The
      // other 14 bytes stay arbitrary, NUL or not.
      ifname[0] = 'q';
      ifname[1] = 'z';
  }
}

Sock_param arbitraryRecord(FuzzedDataProvider& in, int32_t family, int adoptable) {
  Sock_param param;
  memset(&param, 0, sizeof(param));
  param.protocol_version = family;
  param.sockfd = adoptable >= 0 && in.ConsumeBool()
                     ? adoptable
                     : in.ConsumeIntegralInRange<int32_t>(INT_MIN, -1);
  param.dscp = in.ConsumeIntegral<uint32_t>();
  param.cos = in.ConsumeIntegral<uint32_t>();
  param.isBlock = in.ConsumeBool();
  param.sendBufferSize = in.ConsumeIntegral<int32_t>();
  param.recvBufferSize = in.ConsumeIntegral<int32_t>();
  param.network_id = in.ConsumeIntegral<uint32_t>();
  fillInterfaceName(in, param.ifname);
  param.uid = in.ConsumeIntegral<int32_t>();
  param.tag = in.ConsumeIntegral<uint32_t>();
  fillLoopback(in, family, param.local_ip);
  param.local_port = in.ConsumeIntegral<uint16_t>();
  fillLoopback(in, family, param.peer_ip);
  param.peer_port = in.ConsumeIntegral<uint16_t>();
  param.tx_queue_mark = in.ConsumeBool() ? 0xC0000000u : in.ConsumeIntegral<uint32_t>();
  return param;
}

// Every field but the descriptor, which the object replaces when it creates one.
bool sameRecord(const Sock_param& a, const Sock_param& b) {
  return a.protocol_version == b.protocol_version && a.dscp == b.dscp && a.cos == b.cos &&
         a.isBlock == b.isBlock && a.sendBufferSize == b.sendBufferSize &&
         a.recvBufferSize == b.recvBufferSize && a.network_id == b.network_id &&
         memcmp(a.ifname, b.ifname, sizeof(a.ifname)) == 0 && a.uid == b.uid && a.tag == b.tag &&
         memcmp(a.local_ip, b.local_ip, sizeof(a.local_ip)) == 0 && a.local_port == b.local_port &&
         memcmp(a.peer_ip, b.peer_ip, sizeof(a.peer_ip)) == 0 && a.peer_port == b.peer_port &&
         a.tx_queue_mark == b.tx_queue_mark;
}

// What the object must hold after `next` is set on a record `current`.
Sock_param expectedAfterSet(const Sock_param& current, const Sock_param& next) {
  if (current.peer_port == 0) return next;
  Sock_param expected = current;
  if (next.peer_port != current.peer_port) {
    expected.peer_port = next.peer_port;
    memcpy(expected.peer_ip, next.peer_ip, sizeof(expected.peer_ip));
  }
  expected.tag = next.tag;
  return expected;
}

Sock_param recordInForce(SocketWrapper& wrapper) {
  Sock_param param;
  wrapper.getParam(&param);
  return param;
}

int ignoreDatagram(void*, const android::sp<android::ABuffer>&) { return 0; }

int lowestFreeDescriptor() {
  const int fd = dup(STDIN_FILENO);
  if (fd >= 0) close(fd);
  return fd;
}

void runOneLife(FuzzedDataProvider& in, int adoptable) {
  const int32_t family = in.ConsumeBool() ? 1 : 0;
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  Sock_param expected = arbitraryRecord(in, family, adoptable);
  wrapper->setParam(expected);
  Sock_param inForce = recordInForce(*wrapper);
  require(sameRecord(expected, inForce), "a first set keeps the whole record");
  if (expected.sockfd >= 0) require(inForce.sockfd == expected.sockfd, "the adopted descriptor");

  // Reception starts only after a set that left a peer: a first set while
  // the thread starts up would change the record under it.
  const bool receiving = inForce.peer_port != 0 && in.ConsumeBool();
  if (receiving) wrapper->setRxCallBack(nullptr, ignoreDatagram);
  const int laterSets = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < laterSets; ++i) {
    Sock_param next = arbitraryRecord(in, family, adoptable);
    // Peer port 0 would make the set after it a first set, again under the
    // running thread.
    if (receiving && next.peer_port == 0) next.peer_port = 1;
    expected = expectedAfterSet(inForce, next);
    wrapper->setParam(next);
    inForce = recordInForce(*wrapper);
    require(sameRecord(expected, inForce), "a set follows the first-set / later-set rules");
  }
  if (receiving && in.ConsumeBool()) wrapper->setRxCallBack(nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorin::fuzz::silenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t tagsBefore = quorin_qtaguid_count();
  const int freeBefore = lowestFreeDescriptor();
  int adoptable = -1;
  if (in.ConsumeBool()) {
    adoptable =
        socket(in.ConsumeBool() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  }
  runOneLife(in, adoptable);
  if (adoptable >= 0) {
    require(fcntl(adoptable, F_GETFD) != -1, "an adopted socket is never closed");
    // The caller owns it: an earlier first set may have left it tagged when a
    // later first set moved the object to another socket.
    qtaguid_untagSocket(adoptable);
    close(adoptable);
  }
  require(quorin_qtaguid_count() == tagsBefore, "no accounting tag left behind");
  require(lowestFreeDescriptor() == freeBefore, "no descriptor left behind");
  return 0;
}
