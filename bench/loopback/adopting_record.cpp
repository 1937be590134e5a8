// SPDX-License-Identifier: Apache-2.0
#include "loopback/adopting_record.h"

#include <cstdint>
#include <cstring>

namespace quorin {
namespace bench {
namespace {

// Adopted sockets are never connected by the object, but a peer port of 0
// would leave the object unset; any other value will do.
constexpr uint16_t kUnusedPeerPort = 9;

}  // namespace

Sock_param adoptingRecord(int fd, testkit::Family family) {
  Sock_param param;
  memset(&param, 0, sizeof(param));
  param.protocol_version = family == testkit::Family::kV6 ? 1 : 0;
  param.sockfd = fd;
  param.isBlock = true;
  param.peer_port = kUnusedPeerPort;
  return param;
}

}  // namespace bench
}  // namespace quorin
