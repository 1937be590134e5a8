// SPDX-License-Identifier: Apache-2.0
// Records that set a SocketWrapper up on the loopback address, and the ports
// its socket ends up with.
#ifndef QUORIN_TESTKIT_LOOPBACK_RECORD_H
#define QUORIN_TESTKIT_LOOPBACK_RECORD_H

#include <SocketWrapper.h>

#include "testkit/address_family.h"

#include <cstdint>

namespace quorin {
namespace testkit {

// The loopback address of `family` in the record's 16-byte form.
void setLoopbackAddress(uint8_t (&ip)[16], Family family);

// A record that makes the object create a blocking socket of `family` on the
// loopback address (ephemeral local port unless given) connected to
// `peerPort` there, with no marks, no tag and the system's buffer sizes.
Sock_param loopbackRecord(Family family, uint16_t peerPort, uint16_t localPort = 0);

// The local port a socket is bound to (0 on error).
uint16_t localPortOf(int fd);
// The port a socket is connected to (0 when unconnected).
uint16_t peerPortOf(int fd);

}  // namespace testkit
}  // namespace quorin

#endif  // QUORIN_TESTKIT_LOOPBACK_RECORD_H
