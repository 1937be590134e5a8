// SPDX-License-Identifier: Apache-2.0
#include "socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace quorin {
namespace sw {

int familyOf(int32_t protocolVersion) {
  switch (protocolVersion) {
    case 0:
      return AF_INET;
    case 1:
      return AF_INET6;
    default:
      return -1;
  }
}

socklen_t buildSocketAddress(int32_t protocolVersion, const uint8_t (&ip)[16], uint16_t port,
                             sockaddr_storage* storage) {
  memset(storage, 0, sizeof(*storage));
  if (protocolVersion == 0) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    memcpy(&v4->sin_addr, ip, sizeof(v4->sin_addr));
    return sizeof(sockaddr_in);
  }
  if (protocolVersion == 1) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    memcpy(&v6->sin6_addr, ip, sizeof(v6->sin6_addr));
    return sizeof(sockaddr_in6);
  }
  return 0;
}

}  // namespace sw
}  // namespace quorin
