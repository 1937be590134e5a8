// SPDX-License-Identifier: Apache-2.0
#include "session/source_identity.h"

#include <unistd.h>

#include <climits>
#include <random>

namespace rtp_probe {

uint32_t randomSsrc() {
  std::random_device random;
  return static_cast<uint32_t>(random());
}

std::string probeCname() {
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return "rtp-probe";
  return std::string("rtp-probe@") + host;
}

}  // namespace rtp_probe
