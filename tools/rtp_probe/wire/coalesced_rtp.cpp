// SPDX-License-Identifier: Apache-2.0
#include "wire/coalesced_rtp.h"

#include "wire/byte_order.h"
#include "wire/rtp_packet.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace rtp_probe {
namespace {

constexpr size_t kSequenceOffset = 2;
constexpr size_t kSsrcOffset = 8;

// The bytes of the first packet's header that reach past the fixed header:
// its CSRCs and its extension, which the first segment must hold.
size_t headerSizeOf(const uint8_t* data, size_t size) {
  size_t header = kRtpHeaderSize + 4 * static_cast<size_t>(data[0] & 0x0F);
  if ((data[0] & 0x10) != 0 && header + 4 <= size) {
    header += 4 + 4 * static_cast<size_t>(get16(data + header + 2));
  }
  return header;
}

// Whether an RTP header of the source `ssrc` with the number `sequence`
// begins at `at`.
bool headerFollowsAt(const uint8_t* at, uint16_t sequence, uint32_t ssrc) {
  return (at[0] & 0xC0) == 0x80 && get16(at + kSequenceOffset) == sequence &&
         get32(at + kSsrcOffset) == ssrc;
}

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

// The second packet's header gives the size. Its sequence number's low byte,
// one that changes with every packet and so recurs in a payload only by
// chance (where a source's SSRC may fill a payload of silence), is looked
// for with memchr; only where the whole header follows (version, the next
// sequence number, the SSRC) are the segments walked, a header each. Each
// size is walked once at most, so the work stays within `size` times the
// harmonic sum of the sizes, whatever the bytes.
size_t coalescedRtpSegmentSize(const uint8_t* data, size_t size) {
  if (size < 2 * kRtpHeaderSize || (data[0] & 0xC0) != 0x80 || isRtcp(data, size)) return 0;
  const size_t smallest = headerSizeOf(data, size);
  if (smallest + kRtpHeaderSize > size) return 0;
  const auto sequence = static_cast<uint16_t>(get16(data + kSequenceOffset) + 1);
  const uint32_t ssrc = get32(data + kSsrcOffset);
  const auto low = static_cast<uint8_t>(sequence & 0xFF);
  constexpr size_t kLowByte = kSequenceOffset + 1;
  const uint8_t* from = data + smallest + kLowByte;
  const uint8_t* const end = data + (size - kRtpHeaderSize) + kLowByte + 1;
  while (from < end) {
    const auto* found =
        static_cast<const uint8_t*>(memchr(from, low, static_cast<size_t>(end - from)));
    if (found == nullptr) return 0;
    const uint8_t* header = found - kLowByte;
    const auto segment = static_cast<size_t>(header - data);
    if (headerFollowsAt(header, sequence, ssrc) && segmentsFollow(data, size, segment)) {
      return segment;
    }
    from = found + 1;
  }
  return 0;
}

}  // namespace rtp_probe
