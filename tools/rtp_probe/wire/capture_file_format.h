// SPDX-License-Identifier: Apache-2.0
// The framing of pcap and pcapng capture files: the file header, then one
// record or block at a time, read in place from the bytes a caller holds,
// with each length checked before anything past it is read. pcap in either
// byte order with micro- or nanosecond timestamps (and the modified format
// with its longer record header); pcapng with any number of sections and
// interfaces of one link type, each interface with its own timestamp
// resolution and offset. A record longer than the snap length is cut to it,
// as capture libraries read it. Pure: bytes in, views into them out.
#ifndef QUORIN_TOOLS_RTP_PROBE_WIRE_CAPTURE_FILE_FORMAT_H
#define QUORIN_TOOLS_RTP_PROBE_WIRE_CAPTURE_FILE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rtp_probe {

// The largest record a capture may hold, and so the most bytes any step
// asks for: a pcapng block of this size at most.
constexpr size_t kMaxCaptureBlockSize = size_t{16} << 20;

struct CaptureRecord {
  const uint8_t* frame = nullptr;
  size_t capturedSize = 0;  // The bytes of the frame the file kept, to the snap length.
  size_t wireSize = 0;      // Its length on the wire, as the file says.
  int64_t timeNs = 0;       // Since the epoch; saturated where the file's time is out of range.
};

// What a step over the bytes at hand found.
struct CaptureStep {
  enum Kind {
    kRecord,    // A packet: `record`, `consumed` bytes long.
    kOther,     // A header or a block that carries no packet, `consumed` bytes long.
    kNeedMore,  // The record or block needs `needed` bytes in all; fewer are at hand.
    kDamaged,   // `problem` says what is wrong with the record or block.
  };
  Kind kind = kDamaged;
  size_t consumed = 0;
  size_t needed = 0;
  CaptureRecord record;
  std::string problem;
};

class CaptureFileFormat {
 public:
  // The file's first bytes: its header consumed (kOther), or kNeedMore, or
  // kDamaged when the bytes are no capture this reads.
  CaptureStep readHeader(const uint8_t* data, size_t size);
  // The next record or block of a file whose header was read.
  CaptureStep next(const uint8_t* data, size_t size);
  // What to say of a record or block that needed `needed` bytes where the
  // file ended after `size`.
  std::string cutShort(size_t size, size_t needed) const;

  // The LINKTYPE_ number of the file's packets; known once a pcapng file's
  // first interface was described.
  bool linkTypeKnown() const { return mLinkTypeKnown; }
  uint32_t linkType() const { return mLinkType; }

 private:
  struct Interface {
    uint64_t unitsPerSecond = 1000000;
    int64_t offsetSeconds = 0;
  };

  CaptureStep readPcapHeader(const uint8_t* data, size_t size);
  CaptureStep readPcapngSectionHeader(const uint8_t* data, size_t size);
  CaptureStep nextPcapRecord(const uint8_t* data, size_t size);
  CaptureStep nextPcapngBlock(const uint8_t* data, size_t size);
  CaptureStep readInterface(const uint8_t* body, size_t bodySize, size_t blockSize);
  CaptureStep packetOf(const uint8_t* frame, size_t captured, size_t wire, uint32_t interface,
                       uint64_t stamp, size_t room, size_t blockSize) const;
  uint32_t get32(const uint8_t* at) const;
  uint16_t get16(const uint8_t* at) const;
  void setSnapLength(uint32_t snapLength);

  bool mHeaderRead = false;
  bool mPcapng = false;
  bool mSwapped = false;  // The file's byte order is not this host's.
  bool mNanoseconds = false;
  size_t mRecordHeaderSize = 16;
  // pcap files of versions before 2.3 wrote the two lengths the other way
  // round; in 2.3 either way.
  enum class Lengths { kAsWritten, kSwapped, kMaybeSwapped } mLengths = Lengths::kAsWritten;
  bool mLinkTypeKnown = false;
  uint32_t mLinkType = 0;
  uint32_t mSnapLength = 0;
  std::vector<Interface> mInterfaces;  // Of the current pcapng section.
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_WIRE_CAPTURE_FILE_FORMAT_H
