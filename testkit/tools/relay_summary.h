// SPDX-License-Identifier: Apache-2.0
// udp-relay's closing report: what each relay did, as JSON.
#ifndef QUORIN_TESTKIT_TOOLS_RELAY_SUMMARY_H
#define QUORIN_TESTKIT_TOOLS_RELAY_SUMMARY_H

#include "testkit/udp_relay.h"

#include <nlohmann/json.hpp>

namespace quorin {
namespace testkit {

nlohmann::json directionToJson(const DirectionTruth& truth);

// {"listen", "to", "forward", "reverse"} of one relay, stopped or not.
nlohmann::json relayToJson(const UdpRelay& relay);

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_TOOLS_RELAY_SUMMARY_H
