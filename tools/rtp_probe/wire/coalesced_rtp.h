// SPDX-License-Identifier: Apache-2.0
// RTP packets a sender handed to the system as one UDP datagram for it to
// cut up (UDP segmentation offload): a capture taken on the sending host, or
// on loopback, holds them as one datagram of many packets, which the
// receiving host's system cuts into the packets again. All but the last are
// of one size, and the cut is nowhere written down: it is found where the
// packets' own headers follow each other, one SSRC and consecutive sequence
// numbers, which no payload bytes mimic by chance.
#ifndef QUORIN_TOOLS_RTP_PROBE_WIRE_COALESCED_RTP_H
#define QUORIN_TOOLS_RTP_PROBE_WIRE_COALESCED_RTP_H

#include <cstddef>
#include <cstdint>

namespace rtp_probe {

// The size of each packet but the last, when the `size` bytes at `data` are
// two or more RTP packets of one source with consecutive sequence numbers,
// all of that size but the last, which is no longer; 0 when they are not.
// The work is bounded whatever the bytes: a scan of `size` bytes and, at
// worst, `size` times the harmonic sum of the sizes in header reads.
size_t coalescedRtpSegmentSize(const uint8_t* data, size_t size);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_WIRE_COALESCED_RTP_H
