// SPDX-License-Identifier: Apache-2.0
#include "wire/capture_file_format.h"

#include <cstring>

namespace rtp_probe {
namespace {

// The largest snap length a file may give, and the one a file that gives
// none or a larger one is read with; a longer record is damage.
constexpr uint32_t kMaxSnapLength = 262144;

constexpr uint32_t kPcapMicroseconds = 0xA1B2C3D4;
constexpr uint32_t kPcapNanoseconds = 0xA1B23C4D;
constexpr uint32_t kPcapModified = 0xA1B2CD34;  // Its records carry 8 more bytes.
constexpr size_t kPcapHeaderSize = 24;

constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescriptionBlock = 1;
constexpr uint32_t kObsoletePacketBlock = 2;
constexpr uint32_t kSimplePacketBlock = 3;
constexpr uint32_t kEnhancedPacketBlock = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr size_t kBlockHeaderSize = 8;
constexpr size_t kBlockFrameSize = 12;  // Type, length, and the length again at the end.
constexpr size_t kSectionHeaderBodySize = 16;
constexpr size_t kInterfaceBodySize = 8;
constexpr size_t kEnhancedPacketBodySize = 20;
constexpr size_t kObsoletePacketBodySize = 20;
constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kOptionTimestampResolution = 9;
constexpr uint16_t kOptionTimestampOffset = 14;

constexpr int64_t kNsPerSecond = 1000000000;

uint32_t raw32(const uint8_t* at) {
  uint32_t value = 0;
  memcpy(&value, at, sizeof(value));
  return value;
}

uint16_t raw16(const uint8_t* at) {
  uint16_t value = 0;
  memcpy(&value, at, sizeof(value));
  return value;
}

CaptureStep needMore(size_t needed) {
  CaptureStep step;
  step.kind = CaptureStep::kNeedMore;
  step.needed = needed;
  return step;
}

CaptureStep damaged(std::string problem) {
  CaptureStep step;
  step.kind = CaptureStep::kDamaged;
  step.problem = std::move(problem);
  return step;
}

CaptureStep other(size_t consumed) {
  CaptureStep step;
  step.kind = CaptureStep::kOther;
  step.consumed = consumed;
  return step;
}

std::string number(uint64_t value) { return std::to_string(value); }

// `units` since the epoch at `unitsPerSecond`, and `offsetSeconds`, in
// nanoseconds; saturated past what they hold.
int64_t nanosecondsOf(uint64_t units, uint64_t unitsPerSecond, int64_t offsetSeconds) {
  const __int128 ns = static_cast<__int128>(units) * kNsPerSecond / unitsPerSecond +
                      static_cast<__int128>(offsetSeconds) * kNsPerSecond;
  if (ns > INT64_MAX) return INT64_MAX;
  if (ns < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(ns);
}

}  // namespace

uint32_t CaptureFileFormat::get32(const uint8_t* at) const {
  const uint32_t value = raw32(at);
  return mSwapped ? __builtin_bswap32(value) : value;
}

uint16_t CaptureFileFormat::get16(const uint8_t* at) const {
  const uint16_t value = raw16(at);
  return mSwapped ? __builtin_bswap16(value) : value;
}

void CaptureFileFormat::setSnapLength(uint32_t snapLength) {
  mSnapLength = snapLength == 0 || snapLength > kMaxSnapLength ? kMaxSnapLength : snapLength;
}

CaptureStep CaptureFileFormat::readHeader(const uint8_t* data, size_t size) {
  if (size < 4) return needMore(4);
  const uint32_t magic = raw32(data);
  if (magic == kSectionHeaderBlock) {
    mPcapng = true;
    return readPcapngSectionHeader(data, size);
  }
  for (const bool swapped : {false, true}) {
    const uint32_t read = swapped ? __builtin_bswap32(magic) : magic;
    if (read == kPcapMicroseconds || read == kPcapNanoseconds || read == kPcapModified) {
      mSwapped = swapped;
      mNanoseconds = read == kPcapNanoseconds;
      mRecordHeaderSize = read == kPcapModified ? 24 : 16;
      return readPcapHeader(data, size);
    }
  }
  return damaged("unknown file format");
}

CaptureStep CaptureFileFormat::readPcapHeader(const uint8_t* data, size_t size) {
  if (size < kPcapHeaderSize) return needMore(kPcapHeaderSize);
  const uint16_t major = get16(data + 4);
  const uint16_t minor = get16(data + 6);
  if (major != 2 || minor > 4) {
    return damaged("unsupported pcap savefile version " + number(major) + "." + number(minor));
  }
  if (minor < 3) {
    mLengths = Lengths::kSwapped;
  } else if (minor == 3) {
    mLengths = Lengths::kMaybeSwapped;
  }
  setSnapLength(get32(data + 16));
  // The link type is the low 16 bits; the rest say how long an FCS is.
  mLinkType = get32(data + 20) & 0xFFFF;
  mLinkTypeKnown = true;
  mHeaderRead = true;
  return other(kPcapHeaderSize);
}

CaptureStep CaptureFileFormat::readPcapngSectionHeader(const uint8_t* data, size_t size) {
  if (size < kBlockFrameSize) return needMore(kBlockFrameSize);
  // The byte-order magic says how to read even the block's own length.
  const uint32_t order = raw32(data + kBlockHeaderSize);
  if (order == kByteOrderMagic) {
    mSwapped = false;
  } else if (order == __builtin_bswap32(kByteOrderMagic)) {
    mSwapped = true;
  } else {
    return damaged("unknown file format");
  }
  const uint32_t length = get32(data + 4);
  if (length < kBlockFrameSize + kSectionHeaderBodySize || length % 4 != 0 ||
      length > kMaxCaptureBlockSize) {
    return damaged("section header block has a length of " + number(length));
  }
  if (size < length) return needMore(length);
  const uint16_t major = get16(data + 12);
  const uint16_t minor = get16(data + 14);
  if (major != 1 || (minor != 0 && minor != 2)) {
    return damaged("unsupported pcapng savefile version " + number(major) + "." + number(minor));
  }
  // A new section describes its interfaces anew.
  mInterfaces.clear();
  mHeaderRead = true;
  return other(length);
}

CaptureStep CaptureFileFormat::next(const uint8_t* data, size_t size) {
  return mPcapng ? nextPcapngBlock(data, size) : nextPcapRecord(data, size);
}

CaptureStep CaptureFileFormat::nextPcapRecord(const uint8_t* data, size_t size) {
  if (size < mRecordHeaderSize) return needMore(mRecordHeaderSize);
  const uint32_t seconds = get32(data);
  const uint32_t fraction = get32(data + 4);
  uint32_t captured = get32(data + 8);
  uint32_t wire = get32(data + 12);
  if (mLengths == Lengths::kSwapped || (mLengths == Lengths::kMaybeSwapped && captured > wire)) {
    std::swap(captured, wire);
  }
  if (captured > kMaxSnapLength) {
    return damaged("invalid packet capture length " + number(captured) +
                   ", bigger than snaplen of " + number(mSnapLength));
  }
  const size_t recordSize = mRecordHeaderSize + captured;
  if (size < recordSize) return needMore(recordSize);
  CaptureStep step;
  step.kind = CaptureStep::kRecord;
  step.consumed = recordSize;
  step.record.frame = data + mRecordHeaderSize;
  step.record.capturedSize = captured > mSnapLength ? mSnapLength : captured;
  step.record.wireSize = wire;
  step.record.timeNs = static_cast<int64_t>(seconds) * kNsPerSecond +
                       static_cast<int64_t>(fraction) * (mNanoseconds ? 1 : 1000);
  return step;
}

CaptureStep CaptureFileFormat::nextPcapngBlock(const uint8_t* data, size_t size) {
  if (size < kBlockHeaderSize) return needMore(kBlockHeaderSize);
  const uint32_t type = get32(data);
  if (type == kSectionHeaderBlock) return readPcapngSectionHeader(data, size);
  const uint32_t length = get32(data + 4);
  if (length < kBlockFrameSize) {
    return damaged("block in pcapng dump file has a length of " + number(length) + " < " +
                   number(kBlockFrameSize));
  }
  if (length % 4 != 0) {
    return damaged("block in pcapng dump file has a length of " + number(length) +
                   " that is not a multiple of 4");
  }
  if (length > kMaxCaptureBlockSize) {
    return damaged("pcapng block size " + number(length) + " > maximum " +
                   number(kMaxCaptureBlockSize));
  }
  if (size < length) return needMore(length);
  const uint8_t* body = data + kBlockHeaderSize;
  const size_t bodySize = length - kBlockFrameSize;
  const bool packet =
      type == kEnhancedPacketBlock || type == kSimplePacketBlock || type == kObsoletePacketBlock;
  if (packet && mInterfaces.empty()) {
    return damaged("a packet block before any interface description block");
  }
  switch (type) {
    case kInterfaceDescriptionBlock:
      return readInterface(body, bodySize, length);
    case kEnhancedPacketBlock: {
      if (bodySize < kEnhancedPacketBodySize) return damaged("enhanced packet block is too short");
      const uint64_t stamp = uint64_t{get32(body + 4)} << 32 | get32(body + 8);
      return packetOf(body + kEnhancedPacketBodySize, get32(body + 12), get32(body + 16),
                      get32(body), stamp, bodySize - kEnhancedPacketBodySize, length);
    }
    case kObsoletePacketBlock: {
      if (bodySize < kObsoletePacketBodySize) return damaged("packet block is too short");
      const uint64_t stamp = uint64_t{get32(body + 4)} << 32 | get32(body + 8);
      return packetOf(body + kObsoletePacketBodySize, get32(body + 12), get32(body + 16),
                      get16(body), stamp, bodySize - kObsoletePacketBodySize, length);
    }
    case kSimplePacketBlock: {
      if (bodySize < 4) return damaged("simple packet block is too short");
      // The length on the wire, and as much as the block holds.
      const uint32_t wire = get32(body);
      const size_t held = bodySize - 4;
      return packetOf(body + 4, wire < held ? wire : held, wire, 0, 0, held, length);
    }
    default:
      return other(length);
  }
}

// The packet of a block `blockSize` long whose frame may take `room` bytes.
CaptureStep CaptureFileFormat::packetOf(const uint8_t* frame, size_t captured, size_t wire,
                                        uint32_t interface, uint64_t stamp, size_t room,
                                        size_t blockSize) const {
  if (interface >= mInterfaces.size()) {
    return damaged("a packet arrived on interface " + number(interface) +
                   ", but there's no interface description block for that interface");
  }
  if (captured > room) {
    return damaged("a packet's captured length " + number(captured) +
                   " runs past the end of its block");
  }
  const Interface& from = mInterfaces[interface];
  CaptureStep step;
  step.kind = CaptureStep::kRecord;
  step.consumed = blockSize;
  step.record.frame = frame;
  step.record.capturedSize = captured > mSnapLength ? mSnapLength : captured;
  step.record.wireSize = wire;
  step.record.timeNs = nanosecondsOf(stamp, from.unitsPerSecond, from.offsetSeconds);
  return step;
}

CaptureStep CaptureFileFormat::readInterface(const uint8_t* body, size_t bodySize,
                                             size_t blockSize) {
  if (bodySize < kInterfaceBodySize) return damaged("interface description block is too short");
  const uint32_t linkType = get16(body);
  if (!mLinkTypeKnown) {
    mLinkType = linkType;
    mLinkTypeKnown = true;
    setSnapLength(get32(body + 4));
  } else if (linkType != mLinkType) {
    return damaged("an interface has a type " + number(linkType) +
                   " different from the type of the first interface");
  }
  Interface described;
  size_t at = kInterfaceBodySize;
  while (at + 4 <= bodySize) {
    const uint16_t code = get16(body + at);
    const uint16_t length = get16(body + at + 2);
    const size_t value = at + 4;
    if (code == kOptionEnd) break;
    if (value + length > bodySize) return damaged("an interface option runs past its block");
    if (code == kOptionTimestampResolution) {
      if (length != 1) return damaged("if_tsresol option has a length of " + number(length));
      const uint8_t resolution = body[value];
      const unsigned exponent = resolution & 0x7F;
      const bool binary = (resolution & 0x80) != 0;
      if ((binary && exponent > 63) || (!binary && exponent > 19)) {
        return damaged("if_tsresol option value " + number(resolution) + " is too large");
      }
      uint64_t units = 1;
      for (unsigned i = 0; i < exponent; ++i) units *= binary ? 2 : 10;
      described.unitsPerSecond = units;
    } else if (code == kOptionTimestampOffset) {
      if (length != 8) return damaged("if_tsoffset option has a length of " + number(length));
      uint64_t offset = 0;
      memcpy(&offset, body + value, sizeof(offset));
      described.offsetSeconds = static_cast<int64_t>(mSwapped ? __builtin_bswap64(offset) : offset);
    }
    at = value + (size_t{length} + 3) / 4 * 4;
  }
  mInterfaces.push_back(described);
  return other(blockSize);
}

// In the words capture libraries use, which count a record's data apart
// from the header they read first.
std::string CaptureFileFormat::cutShort(size_t size, size_t needed) const {
  if (!mHeaderRead) {
    return "truncated dump file; tried to read " + number(needed) +
           " file header bytes, only got " + number(size);
  }
  if (mPcapng) {
    const size_t header = size < kBlockHeaderSize ? 0 : kBlockHeaderSize;
    return "truncated pcapng dump file; tried to read " + number(needed - header) +
           " bytes, only got " + number(size - header);
  }
  if (size < mRecordHeaderSize) {
    return "truncated dump file; tried to read " + number(mRecordHeaderSize) +
           " header bytes, only got " + number(size);
  }
  return "truncated dump file; tried to read " + number(needed - mRecordHeaderSize) +
         " captured bytes, only got " + number(size - mRecordHeaderSize);
}

}  // namespace rtp_probe
