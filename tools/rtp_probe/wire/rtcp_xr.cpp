// SPDX-License-Identifier: Apache-2.0
#include "wire/rtcp_xr.h"

#include "wire/byte_order.h"

#include <algorithm>
#include <cmath>

namespace rtp_probe {
namespace {

// Turns an XrPacket into RTCP extended report bytes and back. Writing appends the blocks that are
// present to the caller's vector, then fills in the packet's length. Reading walks the block
// headers, checks that each block lies within the body, and hands it to a reader chosen by type.
// Both directions share the sizes and flag bits below, so the field order of an append helper and
// the offsets of its read helper must change together. Two small converters bring doubles into the
// range of the wire fields.
constexpr uint8_t kReceiverReferenceTime = 4;
constexpr uint8_t kDlrr = 5;
constexpr uint8_t kStatisticsSummary = 6;
constexpr uint8_t kVoipMetrics = 7;
constexpr size_t kRrtBody = 8;
constexpr size_t kDlrrItem = 12;
constexpr size_t kSummaryBody = 36;
constexpr size_t kVoipBody = 32;
constexpr uint8_t kLossFlag = 0x80;
constexpr uint8_t kDuplicateFlag = 0x40;
constexpr uint8_t kJitterFlag = 0x20;

// bodyBytes must be a multiple of four, since the length field counts 32-bit words: the 36-byte
// summary body is written as 9.
void appendBlockHeader(uint8_t type, uint8_t specific, size_t bodyBytes,
                       std::vector<uint8_t>* out) {
  out->push_back(type);
  out->push_back(specific);
  append16(out, static_cast<uint16_t>(bodyBytes / 4));  // Words, the header's less one.
}

void appendSummary(const XrStatisticsSummary& s, std::vector<uint8_t>* out) {
  // The optionals are tested for presence, not value, so a known count of zero still sets its
  // flag. An unknown count goes out as zero with the flag clear, which keeps the body at its fixed
  // 36 bytes.
  const uint8_t flags = (s.lostPackets ? kLossFlag : 0) |
                        (s.duplicatePackets ? kDuplicateFlag : 0) |
                        (s.haveJitter ? kJitterFlag : 0);
  appendBlockHeader(kStatisticsSummary, flags, kSummaryBody, out);
  append32(out, s.ssrc);
  append16(out, s.beginSequence);
  append16(out, s.endSequence);
  append32(out, s.lostPackets.value_or(0));
  append32(out, s.duplicatePackets.value_or(0));
  append32(out, s.haveJitter ? s.minJitter : 0);
  append32(out, s.haveJitter ? s.maxJitter : 0);
  append32(out, s.haveJitter ? s.meanJitter : 0);
  append32(out, s.haveJitter ? s.deviationJitter : 0);
  append32(out, 0);  // No TTL or hop limit figures.
}

void appendVoip(const XrVoipMetrics& v, std::vector<uint8_t>* out) {
  appendBlockHeader(kVoipMetrics, 0, kVoipBody, out);
  append32(out, v.ssrc);
  for (uint8_t byte : {v.lossRate, v.discardRate, v.burstDensity, v.gapDensity}) {
    out->push_back(byte);
  }
  append16(out, v.burstDurationMs);
  append16(out, v.gapDurationMs);
  append16(out, v.roundTripDelayMs);
  append16(out, v.endSystemDelayMs);
  // The closing zero fills offset 25, so that the jitter buffer fields start at offset 26, where
  // readVoip expects them. Its cast gives the braced list a single element type.
  for (uint8_t byte :
       {v.signalLevel, v.noiseLevel, v.residualEchoReturnLoss, v.gmin, v.rFactor, v.externalRFactor,
        v.mosLq, v.mosCq, v.receiverConfiguration, static_cast<uint8_t>(0)}) {
    out->push_back(byte);
  }
  append16(out, v.jitterBufferNominalMs);
  append16(out, v.jitterBufferMaximumMs);
  append16(out, v.jitterBufferAbsoluteMaximumMs);
}

// Reads at fixed offsets without a bounds check, so readBlock must have matched the size first.
// Figures whose flag is clear keep their defaults, whatever bytes stand in their place.
XrStatisticsSummary readSummary(uint8_t flags, const uint8_t* b) {
  XrStatisticsSummary s;
  s.ssrc = get32(b);
  s.beginSequence = get16(b + 4);
  s.endSequence = get16(b + 6);
  if ((flags & kLossFlag) != 0) s.lostPackets = get32(b + 8);
  if ((flags & kDuplicateFlag) != 0) s.duplicatePackets = get32(b + 12);
  s.haveJitter = (flags & kJitterFlag) != 0;
  if (s.haveJitter) {
    s.minJitter = get32(b + 16);
    s.maxJitter = get32(b + 20);
    s.meanJitter = get32(b + 24);
    s.deviationJitter = get32(b + 28);
  }
  return s;
}

XrVoipMetrics readVoip(const uint8_t* b) {
  XrVoipMetrics v;
  v.ssrc = get32(b);
  v.lossRate = b[4];
  v.discardRate = b[5];
  v.burstDensity = b[6];
  v.gapDensity = b[7];
  v.burstDurationMs = get16(b + 8);
  v.gapDurationMs = get16(b + 10);
  v.roundTripDelayMs = get16(b + 12);
  v.endSystemDelayMs = get16(b + 14);
  v.signalLevel = b[16];
  v.noiseLevel = b[17];
  v.residualEchoReturnLoss = b[18];
  v.gmin = b[19];
  v.rFactor = b[20];
  v.externalRFactor = b[21];
  v.mosLq = b[22];
  v.mosCq = b[23];
  v.receiverConfiguration = b[24];
  v.jitterBufferNominalMs = get16(b + 26);
  v.jitterBufferMaximumMs = get16(b + 28);
  v.jitterBufferAbsoluteMaximumMs = get16(b + 30);
  return v;
}

// One block's body; false when its length is not what its type holds, so
// that it is skipped.
bool readBlock(uint8_t type, uint8_t specific, const uint8_t* body, size_t size, XrPacket* packet) {
  switch (type) {
    case kReceiverReferenceTime:
      if (size != kRrtBody) return false;
      // A repeated block overwrites the earlier value, as the packet holds only one.
      packet->receiverReferenceTime = getBigEndian(body, 8);
      return true;
    case kDlrr:
      if (size == 0 || size % kDlrrItem != 0) return false;
      // The limit covers the items of all the packet's DLRR blocks together. Items past it are
      // dropped, while the block itself still counts as read.
      for (size_t at = 0; at < size && packet->dlrr.size() < kMaxXrBlocks; at += kDlrrItem) {
        packet->dlrr.push_back({get32(body + at), get32(body + at + 4), get32(body + at + 8)});
      }
      return true;
    case kStatisticsSummary:
      if (size != kSummaryBody) return false;
      packet->summaries.push_back(readSummary(specific, body));
      return true;
    case kVoipMetrics:
      if (size != kVoipBody) return false;
      packet->voip.push_back(readVoip(body));
      return true;
    default:
      return false;
  }
}

}  // namespace

void appendXrPacket(const XrPacket& packet, std::vector<uint8_t>* out) {
  // The vector may already hold earlier packets, so the length is measured from here and not from
  // its beginning.
  const size_t start = out->size();
  out->push_back(0x80);  // Version 2, no padding.
  out->push_back(kRtcpExtendedReport);
  append16(out, 0);  // The length, once known.
  append32(out, packet.ssrc);
  if (packet.receiverReferenceTime) {
    appendBlockHeader(kReceiverReferenceTime, 0, kRrtBody, out);
    appendBigEndian(out, *packet.receiverReferenceTime, 8);
  }
  if (!packet.dlrr.empty()) {
    appendBlockHeader(kDlrr, 0, kDlrrItem * packet.dlrr.size(), out);
    for (const XrDlrrItem& item : packet.dlrr) {
      append32(out, item.ssrc);
      append32(out, item.lastReceiverReport);
      append32(out, item.delaySinceLastReceiverReport);
    }
  }
  for (const XrStatisticsSummary& summary : packet.summaries) appendSummary(summary, out);
  for (const XrVoipMetrics& voip : packet.voip) appendVoip(voip, out);
  // The length is in words less one: a packet with only a reference time has 20 bytes and gets 4.
  // data() is fetched after the last append, because growth may move the buffer.
  putBigEndian(out->data() + start + 2, (out->size() - start) / 4 - 1, 2);
}

std::optional<XrPacket> parseXrBody(const uint8_t* body, size_t size) {
  if (size < 4) return std::nullopt;
  XrPacket packet;
  packet.ssrc = get32(body);
  size_t at = 4;
  size_t blocks = 0;
  while (at < size) {
    if (size - at < 4) return std::nullopt;
    const size_t length = 4 * static_cast<size_t>(get16(body + at + 2));
    // The check above ensures that size - at is at least 4, so this subtraction cannot wrap
    // around.
    if (size - at - 4 < length) return std::nullopt;
    // The count is raised first, and the && keeps readBlock from running after the 64th block. The
    // walk still goes on, so later blocks are bounds-checked and counted as skipped.
    const bool kept = ++blocks <= kMaxXrBlocks &&
                      readBlock(body[at], body[at + 1], body + at + 4, length, &packet);
    if (!kept) ++packet.skippedBlocks;
    // Moves by at least the 4-byte header, so blocks with an empty body cannot stall the loop.
    at += 4 + length;
  }
  return packet;
}

uint8_t xrFraction(double fraction) {
  // Written as a negation so that NaN also gives 0. Above that, 0.25 becomes 64, and 1.0 would be
  // 256 and is held at 255.
  if (!(fraction > 0)) return 0;
  return static_cast<uint8_t>(std::min(255.0, std::floor(fraction * 256)));
}

uint16_t xrMilliseconds(double ms) {
  if (!(ms > 0)) return 0;
  // Rounds to the nearest: 12.5 becomes 13 and 0.4 becomes 0. The cap comes before the cast, as a
  // larger double would not fit the type.
  return static_cast<uint16_t>(std::min(65535.0, std::round(ms)));
}

}  // namespace rtp_probe
