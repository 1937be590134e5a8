// SPDX-License-Identifier: Apache-2.0
// What every fuzz target shares: loopback addresses, a quiet log, and a way
// to report a broken property as a crash the fuzzer keeps as a finding.
#ifndef QUORIN_FUZZ_FUZZ_SUPPORT_H
#define QUORIN_FUZZ_FUZZ_SUPPORT_H

#include <android/log.h>
#include <quorin/log_sink.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorin {
namespace fuzz {

// A property the library must keep; abort() makes the input a crash artifact.
inline void require(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "property broken: %s\n", what);
  abort();
}

// The library logs several lines per operation; at fuzzing speed they would
// drown the fuzzer's own output. `observe` sees every line first.
using LineObserver = void (*)(const char* message);
inline LineObserver& lineObserver() {
  static LineObserver observer = nullptr;
  return observer;
}
// The assertion line before a fatal assertion says why the process ends, so
// it is kept (per thread) and shown once the fatal line follows.
inline void quietSink(void*, int prio, const char*, const char* message) {
  thread_local std::string lastError;
  if (prio == ANDROID_LOG_ERROR) lastError = message;
  if (prio >= ANDROID_LOG_FATAL) fprintf(stderr, "%s\n%s\n", lastError.c_str(), message);
  if (lineObserver() != nullptr) lineObserver()(message);
}
inline void silenceLog(LineObserver observe = nullptr) {
  lineObserver() = observe;
  quorin_log_set_sink(quietSink, nullptr);
}

// A UDP socket on 127.0.0.1, on an ephemeral port; aborts when it cannot.
inline int loopbackSocket(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(local);
  require(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
              getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0,
          "loopback socket");
  *port = ntohs(local.sin_port);
  return fd;
}

inline void setIpv4Loopback(uint8_t (&ip)[16]) {
  memset(ip, 0, sizeof(ip));
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  memcpy(ip, &loopback, sizeof(loopback));
}

}  // namespace fuzz
}  // namespace quorin

#endif  // QUORIN_FUZZ_FUZZ_SUPPORT_H
