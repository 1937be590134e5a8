#include "loopback/loopback_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace quorin {
namespace bench {

socklen_t loopbackAddress(int family, uint16_t port, sockaddr_storage* address) {
  memset(address, 0, sizeof(*address));
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(port);
    return sizeof(*v6);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(address);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4->sin_port = htons(port);
  return sizeof(*v4);
}

}  // namespace bench
}  // namespace quorin
