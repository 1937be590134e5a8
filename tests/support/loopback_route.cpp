// SPDX-License-Identifier: Apache-2.0
#include "support/loopback_route.h"

#include <arpa/inet.h>

#include <cstring>

namespace quorin {
namespace test {

const LoopbackRoute kLoopbackRoutes[3] = {{"IPv4", Family::kV4, Family::kV4, false},
                                          {"IPv6", Family::kV6, Family::kV6, false},
                                          {"IPv4-mapped", Family::kV6, Family::kV4, true}};

Sock_param loopbackRecordOver(const LoopbackRoute& route, uint16_t peerPort) {
  Sock_param param = loopbackRecord(route.wrapperFamily, peerPort);
  if (route.mapped) {
    memset(param.local_ip, 0, sizeof(param.local_ip));
    inet_pton(AF_INET6, "::ffff:127.0.0.1", param.peer_ip);
  }
  return param;
}

}  // namespace test
}  // namespace quorin
