// SPDX-License-Identifier: Apache-2.0
#include "wire/coalesced_rtp.h"

#include "wire/byte_order.h"
#include "wire/rtp_packet.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace rtp_probe {
namespace {

constexpr size_t kSsrcOffset = 8;
// Sizes tried before giving up: each costs at most a walk over the datagram,
// so a datagram made to look like many candidates costs no more than this
// many walks.
constexpr int kMaxCandidates = 64;

bool isRtpHeaderAt(const uint8_t* data) { return (data[0] & 0xC0) == 0x80 && !isRtcp(data, 2); }

// Whether every `segment` bytes a whole RTP packet of the first one's source
// begins, with the next sequence number, the last one no longer.
bool segmentsFollow(const uint8_t* data, size_t size, size_t segment) {
  const std::optional<RtpPacketView> first = parseRtpPacket(data, segment);
  if (!first) return false;
  uint16_t step = 0;
  for (size_t offset = segment; offset < size; offset += segment) {
    ++step;
    const std::optional<RtpPacketView> next =
        parseRtpPacket(data + offset, std::min(segment, size - offset));
    if (!next || next->header.ssrc != first->header.ssrc ||
        next->header.sequence != static_cast<uint16_t>(first->header.sequence + step)) {
      return false;
    }
  }
  return step > 0;
}

}  // namespace

size_t coalescedRtpSegmentSize(const uint8_t* data, size_t size) {
  if (size < 2 * kRtpHeaderSize || !isRtpHeaderAt(data)) return 0;
  const uint8_t* ssrc = data + kSsrcOffset;
  // Each place the source's SSRC recurs is where a next packet's may be.
  size_t from = kRtpHeaderSize + kSsrcOffset;
  for (int tried = 0; tried < kMaxCandidates && from + 4 <= size; ++tried) {
    const void* found = memmem(data + from, size - from, ssrc, 4);
    if (found == nullptr) return 0;
    const auto at = static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
    const size_t segment = at - kSsrcOffset;
    if (segmentsFollow(data, size, segment)) return segment;
    from = at + 1;
  }
  return 0;
}

}  // namespace rtp_probe
