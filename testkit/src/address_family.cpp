// SPDX-License-Identifier: Apache-2.0
#include "testkit/address_family.h"

#include <sys/socket.h>

namespace quorin {
namespace testkit {

int addressFamily(Family family) { return family == Family::kV6 ? AF_INET6 : AF_INET; }

Family toFamily(int addressFamily) { return addressFamily == AF_INET6 ? Family::kV6 : Family::kV4; }

const char* familyName(Family family) { return family == Family::kV6 ? "IPv6" : "IPv4"; }

}  // namespace testkit
}  // namespace quorin
