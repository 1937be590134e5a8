// SPDX-License-Identifier: Apache-2.0
#include <NetdClient.h>

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex gNetworksMutex;

std::map<unsigned, std::string>& networks() {
  static auto* byHandle = new std::map<unsigned, std::string>();
  return *byHandle;
}

}  // namespace

extern "C" {

int quorin_net_register(unsigned netId, const char* ifname) {
  if (netId == 0 || ifname == nullptr || strlen(ifname) >= IFNAMSIZ) return -EINVAL;
  std::lock_guard<std::mutex> lock(gNetworksMutex);
  networks()[netId] = ifname;
  return 0;
}

void quorin_net_unregister(unsigned netId) {
  std::lock_guard<std::mutex> lock(gNetworksMutex);
  networks().erase(netId);
}

int setNetworkForSocket(unsigned netId, int socketFd) {
  std::string ifname;
  {
    std::lock_guard<std::mutex> lock(gNetworksMutex);
    auto found = networks().find(netId);
    if (found == networks().end()) return -ENONET;
    ifname = found->second;
  }
  if (setsockopt(socketFd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                 static_cast<socklen_t>(ifname.size() + 1)) != 0) {
    return -errno;
  }
  return 0;
}

}  // extern "C"
