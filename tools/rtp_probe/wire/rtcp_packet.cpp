// SPDX-License-Identifier: Apache-2.0
#include "wire/rtcp_packet.h"

#include "wire/byte_order.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace rtp_probe {
namespace {

constexpr uint8_t kVersion2 = 0x80;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kCountMask = 0x1F;
constexpr uint8_t kCnameItem = 1;
constexpr size_t kHeaderSize = 4;
constexpr size_t kSenderInfoSize = 20;
constexpr size_t kReportBlockSize = 24;
constexpr size_t kMaxApplicationSources = 255;
// XR packets of one compound that are kept; a compound holds one or two.
constexpr size_t kMaxExtendedReports = 4;
// The probe's APP packet: its name, and the only subtype it sends.
constexpr uint8_t kEndsName[4] = {'E', 'N', 'D', 'S'};
constexpr uint8_t kEndsSubtype = 0;
constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800u;  // 1900 to 1970.
constexpr int64_t kNsPerSecond = 1000000000;

// Starts a packet whose length field is filled in by finishPacket.
size_t startPacket(std::vector<uint8_t>* out, uint8_t count, uint8_t type) {
  const size_t start = out->size();
  out->push_back(static_cast<uint8_t>(kVersion2 | (count & kCountMask)));
  out->push_back(type);
  append16(out, 0);
  return start;
}

void finishPacket(std::vector<uint8_t>* out, size_t start) {
  const size_t words = (out->size() - start) / 4 - 1;
  (*out)[start + 2] = static_cast<uint8_t>(words >> 8);
  (*out)[start + 3] = static_cast<uint8_t>(words);
}

void putReportBlock(std::vector<uint8_t>* out, const ReportBlock& block) {
  append32(out, block.ssrc);
  const uint32_t lost = static_cast<uint32_t>(clampCumulativeLost(block.cumulativeLost));
  append32(out, static_cast<uint32_t>(block.fractionLost) << 24 | (lost & 0xFFFFFF));
  append32(out, block.extendedHighestSequence);
  append32(out, block.jitter);
  append32(out, block.lastSenderReport);
  append32(out, block.delaySinceLastSenderReport);
}

void putReport(std::vector<uint8_t>* out, const RtcpMessage& message, size_t firstBlock,
               bool senderReport) {
  const size_t count = std::min(kMaxReportBlocksPerPacket, message.blocks.size() - firstBlock);
  const size_t start = startPacket(out, static_cast<uint8_t>(count),
                                   senderReport ? kRtcpSenderReport : kRtcpReceiverReport);
  append32(out, message.ssrc);
  if (senderReport) {
    const SenderInfo& info = *message.senderInfo;
    append32(out, static_cast<uint32_t>(info.ntpTimestamp >> 32));
    append32(out, static_cast<uint32_t>(info.ntpTimestamp));
    append32(out, info.rtpTimestamp);
    append32(out, info.packetCount);
    append32(out, info.octetCount);
  }
  for (size_t i = 0; i < count; ++i) putReportBlock(out, message.blocks[firstBlock + i]);
  finishPacket(out, start);
}

// One chunk with the CNAME item, ended by one to four zero bytes so that the
// chunk ends on a 32-bit boundary.
void putSourceDescription(std::vector<uint8_t>* out, const RtcpMessage& message) {
  const size_t start = startPacket(out, 1, kRtcpSourceDescription);
  append32(out, message.ssrc);
  const size_t length = std::min(message.cname.size(), kMaxCnameLength);
  out->push_back(kCnameItem);
  out->push_back(static_cast<uint8_t>(length));
  out->insert(out->end(), message.cname.begin(),
              message.cname.begin() + static_cast<std::ptrdiff_t>(length));
  const size_t zeros = 4 - (2 + length) % 4;
  out->insert(out->end(), zeros, 0);
  finishPacket(out, start);
}

void putBye(std::vector<uint8_t>* out, uint32_t ssrc) {
  const size_t start = startPacket(out, 1, kRtcpBye);
  append32(out, ssrc);
  finishPacket(out, start);
}

void putCountedToSenderTotal(std::vector<uint8_t>* out, const RtcpMessage& message) {
  const size_t start = startPacket(out, kEndsSubtype, kRtcpApplication);
  append32(out, message.ssrc);
  out->insert(out->end(), std::begin(kEndsName), std::end(kEndsName));
  const size_t count = std::min(message.countedToSenderTotal.size(), kMaxApplicationSources);
  for (size_t i = 0; i < count; ++i) append32(out, message.countedToSenderTotal[i]);
  finishPacket(out, start);
}

// One packet of a compound: its header fields and the bytes after the header,
// padding excluded.
struct PacketView {
  uint8_t count = 0;
  uint8_t type = 0;
  const uint8_t* body = nullptr;
  size_t bodySize = 0;
};

ReportBlock readReportBlock(const uint8_t* in) {
  ReportBlock block;
  block.ssrc = get32(in);
  const uint32_t lossWord = get32(in + 4);
  block.fractionLost = static_cast<uint8_t>(lossWord >> 24);
  const int32_t lost = static_cast<int32_t>(lossWord & 0xFFFFFF);
  block.cumulativeLost = (lost & 0x800000) != 0 ? lost - 0x1000000 : lost;
  block.extendedHighestSequence = get32(in + 8);
  block.jitter = get32(in + 12);
  block.lastSenderReport = get32(in + 16);
  block.delaySinceLastSenderReport = get32(in + 20);
  return block;
}

// Bytes past the report blocks are a profile's extension and are skipped.
bool readReport(const PacketView& packet, RtcpCompound* compound) {
  const bool sender = packet.type == kRtcpSenderReport;
  const size_t fixed = 4 + (sender ? kSenderInfoSize : 0);
  if (packet.bodySize < fixed + kReportBlockSize * packet.count) return false;
  RtcpReport report;
  report.ssrc = get32(packet.body);
  if (sender) {
    const uint8_t* info = packet.body + 4;
    SenderInfo senderInfo;
    senderInfo.ntpTimestamp = static_cast<uint64_t>(get32(info)) << 32 | get32(info + 4);
    senderInfo.rtpTimestamp = get32(info + 8);
    senderInfo.packetCount = get32(info + 12);
    senderInfo.octetCount = get32(info + 16);
    report.senderInfo = senderInfo;
  }
  for (size_t i = 0; i < packet.count; ++i) {
    report.blocks.push_back(readReportBlock(packet.body + fixed + kReportBlockSize * i));
  }
  compound->reports.push_back(report);
  return true;
}

// Walks the items of the chunk at `*offset`, keeps its CNAME and moves past
// the zero bytes that end it.
bool readChunk(const PacketView& packet, size_t* offset, RtcpCompound* compound) {
  if (packet.bodySize - *offset < 4) return false;
  SourceName name;
  name.ssrc = get32(packet.body + *offset);
  size_t at = *offset + 4;
  bool haveName = false;
  while (at < packet.bodySize && packet.body[at] != 0) {
    if (packet.bodySize - at < 2) return false;
    const size_t length = packet.body[at + 1];
    if (packet.bodySize - at - 2 < length) return false;
    if (packet.body[at] == kCnameItem && !haveName) {
      name.cname.assign(reinterpret_cast<const char*>(packet.body + at + 2), length);
      haveName = true;
    }
    at += 2 + length;
  }
  if (at >= packet.bodySize) return false;  // No terminating zero byte.
  at = (at + 4) & ~static_cast<size_t>(3);  // Past the zero and up to the boundary.
  if (at > packet.bodySize) return false;
  if (haveName) compound->names.push_back(name);
  *offset = at;
  return true;
}

bool readSourceDescription(const PacketView& packet, RtcpCompound* compound) {
  size_t offset = 0;
  for (uint8_t chunk = 0; chunk < packet.count; ++chunk) {
    if (!readChunk(packet, &offset, compound)) return false;
  }
  return true;
}

// A reason for leaving may follow the sources; it is not kept.
bool readBye(const PacketView& packet, RtcpCompound* compound) {
  if (packet.bodySize < 4 * static_cast<size_t>(packet.count)) return false;
  for (size_t i = 0; i < packet.count; ++i) compound->byes.push_back(get32(packet.body + 4 * i));
  return true;
}

// Another application's APP packet is skipped like any packet not used here.
bool readApplication(const PacketView& packet, RtcpCompound* compound) {
  if (packet.bodySize < 8) return false;
  if (packet.count != kEndsSubtype ||
      !std::equal(std::begin(kEndsName), std::end(kEndsName), packet.body + 4)) {
    ++compound->otherPackets;
    return true;
  }
  const size_t sources = std::min((packet.bodySize - 8) / 4, kMaxApplicationSources);
  for (size_t i = 0; i < sources; ++i) {
    compound->countedToSenderTotal.push_back(get32(packet.body + 8 + 4 * i));
  }
  return true;
}

bool readPacket(const PacketView& packet, RtcpCompound* compound) {
  switch (packet.type) {
    case kRtcpSenderReport:
    case kRtcpReceiverReport:
      return readReport(packet, compound);
    case kRtcpSourceDescription:
      return readSourceDescription(packet, compound);
    case kRtcpBye:
      return readBye(packet, compound);
    case kRtcpApplication:
      return readApplication(packet, compound);
    case kRtcpExtendedReport:
      if (std::optional<XrPacket> xr = parseXrBody(packet.body, packet.bodySize)) {
        if (compound->extendedReports.size() < kMaxExtendedReports) {
          compound->extendedReports.push_back(std::move(*xr));
        }
      } else {
        ++compound->badExtendedReports;
      }
      return true;
    default:
      ++compound->otherPackets;
      return true;
  }
}

// The packet at `data`: its length from the header, less its padding, which
// only the compound's last packet may carry.
bool viewPacket(const uint8_t* data, size_t remaining, PacketView* packet, size_t* length) {
  if (remaining < kHeaderSize || (data[0] & 0xC0) != kVersion2) return false;
  *length = 4 * (static_cast<size_t>(data[2]) << 8 | data[3]) + 4;
  if (*length > remaining) return false;
  packet->count = data[0] & kCountMask;
  packet->type = data[1];
  packet->body = data + kHeaderSize;
  packet->bodySize = *length - kHeaderSize;
  if ((data[0] & kPaddingBit) != 0) {
    const size_t padding = data[*length - 1];
    if (*length != remaining || padding == 0 || padding > packet->bodySize) return false;
    packet->bodySize -= padding;
  }
  return true;
}

}  // namespace

uint64_t ntpFromUnixNs(int64_t unixNs) {
  int64_t seconds = unixNs / kNsPerSecond;
  int64_t nanoseconds = unixNs % kNsPerSecond;
  if (nanoseconds < 0) {
    --seconds;
    nanoseconds += kNsPerSecond;
  }
  const uint64_t ntpSeconds = static_cast<uint64_t>(seconds) + kNtpUnixOffsetSeconds;
  const uint64_t fraction = (static_cast<uint64_t>(nanoseconds) << 32) / kNsPerSecond;
  return ntpSeconds << 32 | fraction;
}

uint32_t ntpMiddle32(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

uint32_t shortNtpFromNs(int64_t durationNs) {
  if (durationNs <= 0) return 0;
  const uint64_t seconds = static_cast<uint64_t>(durationNs / kNsPerSecond);
  const uint64_t rest = static_cast<uint64_t>(durationNs % kNsPerSecond);
  if (seconds >= 65536) return UINT32_MAX;
  return static_cast<uint32_t>(seconds << 16 | (rest << 16) / kNsPerSecond);
}

int64_t nsFromShortNtp(uint32_t units) {
  return static_cast<int64_t>((static_cast<uint64_t>(units) * kNsPerSecond) >> 16);
}

int32_t clampCumulativeLost(int64_t lost) {
  return static_cast<int32_t>(std::clamp<int64_t>(lost, kMinCumulativeLost, kMaxCumulativeLost));
}

std::vector<uint8_t> buildRtcpCompound(const RtcpMessage& message) {
  std::vector<uint8_t> out;
  putReport(&out, message, 0, message.senderInfo.has_value());
  for (size_t next = kMaxReportBlocksPerPacket; next < message.blocks.size();
       next += kMaxReportBlocksPerPacket) {
    putReport(&out, message, next, false);
  }
  putSourceDescription(&out, message);
  if (!message.countedToSenderTotal.empty()) putCountedToSenderTotal(&out, message);
  if (message.extendedReport) appendXrPacket(*message.extendedReport, &out);
  if (message.bye) putBye(&out, message.ssrc);
  return out;
}

std::optional<RtcpCompound> parseRtcpCompound(const uint8_t* data, size_t size) {
  if (size == 0) return std::nullopt;
  RtcpCompound compound;
  size_t offset = 0;
  while (offset < size) {
    PacketView packet;
    size_t length = 0;
    if (!viewPacket(data + offset, size - offset, &packet, &length)) return std::nullopt;
    if (!readPacket(packet, &compound)) return std::nullopt;
    offset += length;
  }
  return compound;
}

}  // namespace rtp_probe
