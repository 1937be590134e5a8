// SPDX-License-Identifier: Apache-2.0
// The address family a loopback test or bench runs over: one type for every
// helper, which names itself in reports ("IPv4", "IPv6") and converts to the
// value the socket calls take.
#ifndef QUORIN_TESTKIT_ADDRESS_FAMILY_H
#define QUORIN_TESTKIT_ADDRESS_FAMILY_H

#include <ostream>

namespace quorin {
namespace testkit {

enum class Family { kV4, kV6 };

// Both, IPv4 first: what a run over every family iterates.
inline constexpr Family kBothFamilies[] = {Family::kV4, Family::kV6};

// AF_INET or AF_INET6.
int addressFamily(Family family);

// AF_INET6 gives kV6, anything else kV4: for callers that hold the family as
// the socket calls do.
Family toFamily(int addressFamily);

// "IPv4" or "IPv6".
const char* familyName(Family family);

inline std::ostream& operator<<(std::ostream& out, Family family) {
  return out << familyName(family);
}

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_ADDRESS_FAMILY_H
