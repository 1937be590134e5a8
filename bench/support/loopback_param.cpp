#include "support/loopback_param.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace quorin {
namespace bench {

Sock_param loopbackCreatingParam(uint16_t peerPort) {
  Sock_param param;
  memset(&param, 0, sizeof(param));
  param.sockfd = -1;
  param.isBlock = true;
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  memcpy(param.local_ip, &loopback, sizeof(loopback));
  memcpy(param.peer_ip, &loopback, sizeof(loopback));
  param.peer_port = peerPort;
  return param;
}

}  // namespace bench
}  // namespace quorin
