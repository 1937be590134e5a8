// SPDX-License-Identifier: Apache-2.0
#include "wire/rtp_packet.h"

#include "wire/byte_order.h"

#include <cstring>

namespace rtp_probe {
namespace {

constexpr uint8_t kVersion2 = 0x80;
constexpr uint8_t kProbeMagic[4] = {'Q', 'P', 'R', 'B'};
constexpr uint8_t kFirstMuxedRtcpType = 192;
constexpr uint8_t kLastMuxedRtcpType = 223;

// Where the payload starts and how long it is, past CSRCs, the header
// extension and the padding; nothing when the lengths do not add up.
bool locatePayload(const uint8_t* data, size_t size, bool truncated, size_t* offset,
                   size_t* length) {
  size_t start = kRtpHeaderSize + 4 * static_cast<size_t>(data[0] & 0x0F);
  if ((data[0] & 0x10) != 0) {
    if (size < start + 4) return false;
    start += 4 + 4 * static_cast<size_t>(get16(data + start + 2));
  }
  if (size < start) return false;
  size_t end = size;
  if ((data[0] & 0x20) != 0 && !truncated) {
    const size_t padding = data[size - 1];
    if (padding > end - start) return false;
    end -= padding;
  }
  *offset = start;
  *length = end - start;
  return true;
}

}  // namespace

void writeProbePacket(uint8_t* out, size_t size, const RtpHeader& header, int64_t sendTimeNs) {
  memset(out, 0, size);
  out[0] = kVersion2;
  out[1] = static_cast<uint8_t>((header.marker ? 0x80 : 0x00) | (header.payloadType & 0x7F));
  putBigEndian(out + 2, header.sequence, 2);
  putBigEndian(out + 4, header.timestamp, 4);
  putBigEndian(out + 8, header.ssrc, 4);
  if (size < kRtpHeaderSize + kProbePayloadSize) return;
  memcpy(out + kRtpHeaderSize, kProbeMagic, sizeof(kProbeMagic));
  putBigEndian(out + kRtpHeaderSize + 4, static_cast<uint64_t>(sendTimeNs), 8);
}

bool isRtcp(const uint8_t* data, size_t size) {
  return size >= 2 && (data[0] & 0xC0) == kVersion2 && data[1] >= kFirstMuxedRtcpType &&
         data[1] <= kLastMuxedRtcpType;
}

std::optional<RtpPacketView> parseRtpPacket(const uint8_t* data, size_t size, bool truncated) {
  if (size < kRtpHeaderSize || (data[0] & 0xC0) != kVersion2 || isRtcp(data, size)) {
    return std::nullopt;
  }
  RtpPacketView view;
  view.header.marker = (data[1] & 0x80) != 0;
  view.header.payloadType = data[1] & 0x7F;
  view.header.sequence = get16(data + 2);
  view.header.timestamp = get32(data + 4);
  view.header.ssrc = get32(data + 8);
  size_t offset = 0;
  size_t length = 0;
  if (!locatePayload(data, size, truncated, &offset, &length)) {
    // A snap length that cut into the CSRCs or the extension left the fixed
    // header, which is all that counting the packet needs.
    if (truncated) return view;
    return std::nullopt;
  }
  const uint8_t* payload = data + offset;
  if (length >= kProbePayloadSize && memcmp(payload, kProbeMagic, sizeof(kProbeMagic)) == 0) {
    view.sendTimeNs = static_cast<int64_t>(getBigEndian(payload + 4, 8));
  }
  return view;
}

}  // namespace rtp_probe
