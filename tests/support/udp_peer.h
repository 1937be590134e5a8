// SPDX-License-Identifier: Apache-2.0
// The loopback vocabulary the tests speak: testkit's address family, peer and
// records under the tests' namespace, and the name a family parameter gives a
// parameterised test.
#ifndef QUORIN_TESTS_SUPPORT_UDP_PEER_H
#define QUORIN_TESTS_SUPPORT_UDP_PEER_H

#include "testkit/address_family.h"
#include "testkit/loopback_record.h"
#include "testkit/process_resources.h"
#include "testkit/udp_peer.h"

#include <string>

namespace quorin {
namespace test {

using testkit::addressFamily;
using testkit::Datagram;
using testkit::Family;
using testkit::familyName;
using testkit::kBothFamilies;
using testkit::localPortOf;
using testkit::loopbackRecord;
using testkit::openDescriptorCount;
using testkit::peerPortOf;
using testkit::setLoopbackAddress;
using testkit::threadCount;
using testkit::UdpPeer;

// Names parameterised tests "IPv4" / "IPv6":
//   INSTANTIATE_TEST_SUITE_P(Families, Suite, ::testing::ValuesIn(kBothFamilies),
//                            FamilyParamName());
struct FamilyParamName {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& param) const {
    return familyName(param.param);
  }
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_UDP_PEER_H
