// SPDX-License-Identifier: Apache-2.0
// Two Sock_param records compared field by field. The record has padding,
// whose bytes no copy or initialisation has to carry: comparing the bytes
// could tell equal records apart.
#ifndef QUORIN_TESTS_SUPPORT_RECORD_FIELDS_H
#define QUORIN_TESTS_SUPPORT_RECORD_FIELDS_H

#include <SocketWrapper.h>

#include <string>

namespace quorin {
namespace test {

// "" when every field is equal, else each field that differs with both
// values, expected first: "dscp 12 != 0, peer_port 5004 != 0".
std::string differingFields(const Sock_param& expected, const Sock_param& actual);

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_RECORD_FIELDS_H
