// SPDX-License-Identifier: Apache-2.0
#include "session/socket_param.h"

#include <sys/socket.h>

#include <cstring>

namespace rtp_probe {
namespace {

Sock_param commonParam(const SocketSettings& settings, const Endpoint& local) {
  Sock_param param;
  memset(&param, 0, sizeof(param));
  param.protocol_version = local.family == AF_INET6 ? 1 : 0;
  param.dscp = settings.dscp;
  param.cos = settings.priority;
  param.isBlock = settings.blocking;
  param.sendBufferSize = settings.sendBufferBytes;
  param.recvBufferSize = settings.receiveBufferBytes;
  memcpy(param.local_ip, local.address, sizeof(param.local_ip));
  param.local_port = local.port;
  return param;
}

}  // namespace

Sock_param createdSocketParam(const SocketSettings& settings, const Endpoint& local,
                              const Endpoint& peer) {
  Sock_param param = commonParam(settings, local);
  param.sockfd = -1;
  strncpy(param.ifname, settings.interfaceName.c_str(), sizeof(param.ifname) - 1);
  memcpy(param.peer_ip, peer.address, sizeof(param.peer_ip));
  param.peer_port = peer.port;
  return param;
}

Sock_param adoptedSocketParam(const SocketSettings& settings, int fd, const Endpoint& local) {
  Sock_param param = commonParam(settings, local);
  param.sockfd = fd;
  // A peer port of 0 would leave the record unset; the socket's own address
  // stands in, as nothing connects an adopted socket at the first set.
  memcpy(param.peer_ip, local.address, sizeof(param.peer_ip));
  param.peer_port = local.port;
  return param;
}

}  // namespace rtp_probe
