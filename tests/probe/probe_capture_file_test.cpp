// SPDX-License-Identifier: Apache-2.0
// The framing of capture files as the reader takes it apart: pcap and pcapng
// in the other byte order, timestamp resolutions and offsets, sections and
// blocks that carry no packet, records longer than the snap length, and the
// damage each kind of file can carry, at the offset of the record it is in.
#include "wire/capture_file_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rtp_probe {
namespace {

using Bytes = std::vector<uint8_t>;

// Fields in this host's byte order or the other.
class Writer {
 public:
  // When set, each multi-byte field is reversed before it is stored. Single bytes, runs of bytes
  // and appended bodies go in as they are, so a body has to be built by a Writer with the same
  // setting as its block.
  explicit Writer(bool swapped) : mSwapped(swapped) {}
  Writer& put16(uint16_t value) { return put(mSwapped ? __builtin_bswap16(value) : value); }
  Writer& put32(uint32_t value) { return put(mSwapped ? __builtin_bswap32(value) : value); }
  Writer& put64(uint64_t value) { return put(mSwapped ? __builtin_bswap64(value) : value); }
  Writer& bytes(size_t count, uint8_t value) {
    mOut.insert(mOut.end(), count, value);
    return *this;
  }
  Writer& append(const Bytes& more) {
    mOut.insert(mOut.end(), more.begin(), more.end());
    return *this;
  }
  // A pcapng block of `type` around `body`, padded to 4 bytes.
  Writer& block(uint32_t type, const Bytes& body) {
    // The 12 is the type and the two copies of the length. The body counts at its padded size: 16
    // bytes give 28, and 21 bytes give 12 + 24 = 36.
    const auto length = static_cast<uint32_t>(12 + (body.size() + 3) / 4 * 4);
    // The outer % 4 turns a padding of 4 into 0 when the body already ends on a boundary.
    put32(type).put32(length).append(body).bytes((4 - body.size() % 4) % 4, 0);
    // The length is repeated after the body, as pcapng closes each block with it.
    return put32(length);
  }
  bool swapped() const { return mSwapped; }
  const Bytes& out() const { return mOut; }

 private:
  // Copies the value as it lies in memory, so the argument's type alone decides how many bytes a
  // field takes. The putN methods fix that width through their parameter types.
  template <typename T>
  Writer& put(T value) {
    const auto* at = reinterpret_cast<const uint8_t*>(&value);
    mOut.insert(mOut.end(), at, at + sizeof(value));
    return *this;
  }
  bool mSwapped;
  Bytes mOut;
};

// The 24-byte file header, so the first record of a pcap file here starts at offset 24. The last
// field is link type 1.
Bytes pcapHeader(bool swapped, uint32_t magic, uint32_t snapLength, uint16_t minor = 4) {
  Writer w(swapped);
  w.put32(magic).put16(2).put16(minor).put32(0).put32(0).put32(snapLength).put32(1);
  return w.out();
}

// A 16-byte record header followed by exactly `captured` bytes of frame, so the record is whole
// whatever lengths it is given; a test that wants a short one has to cut it afterwards.
Bytes pcapRecord(bool swapped, uint32_t seconds, uint32_t fraction, uint32_t captured,
                 uint32_t wire) {
  Writer w(swapped);
  w.put32(seconds).put32(fraction).put32(captured).put32(wire).bytes(captured, 0xAB);
  return w.out();
}

// A block of 28 bytes. Its type reads the same in either byte order, so it is the 0x1A2B3C4D in
// the body that tells a reader which order the section is in. The all-ones section length means
// that the length is not given.
Bytes sectionHeader(bool swapped) {
  Writer body(swapped);
  body.put32(0x1A2B3C4D).put16(1).put16(0).put64(UINT64_MAX);
  Writer w(swapped);
  return w.block(0x0A0D0D0A, body.out()).out();
}

// An interface of `linkType`, with if_tsresol and if_tsoffset when given.
Bytes interface(bool swapped, uint16_t linkType, int resolution = -1, int64_t offset = 0) {
  // The third field is the snap length, and 0 sets no limit. Without options the body is 12 bytes
  // and the block 24.
  Writer body(swapped);
  body.put16(linkType).put16(0).put32(0);
  // The option's length says 1, but its value is padded to 4 bytes like any other. A resolution
  // with the top bit set is a power of two: 0x80 | 10 means units of 2^-10 s.
  if (resolution >= 0)
    body.put16(9).put16(1).bytes(1, static_cast<uint8_t>(resolution)).bytes(3, 0);
  if (offset != 0) body.put16(14).put16(8).put64(static_cast<uint64_t>(offset));
  body.put16(0).put16(0);
  Writer w(swapped);
  return w.block(1, body.out()).out();
}

// `captured` is what the block claims and `held` what it really carries, so the two can disagree:
// 21 claimed in 24 held is a valid packet, while 90 claimed in 20 held is damage.
Bytes enhancedPacket(bool swapped, uint32_t interfaceId, uint64_t stamp, uint32_t captured,
                     uint32_t wire, uint32_t held) {
  Writer body(swapped);
  // The stamp is split with its high half first in either byte order; only the bytes inside each
  // half are swapped.
  body.put32(interfaceId).put32(static_cast<uint32_t>(stamp >> 32));
  body.put32(static_cast<uint32_t>(stamp)).put32(captured).put32(wire).bytes(held, 0xCD);
  Writer w(swapped);
  return w.block(6, body.out()).out();
}

// This kind of block has neither a timestamp nor a captured length. The reader is expected to give
// time 0 and to take the captured size from the block: 12 held of 33 on the wire is read as 12.
Bytes simplePacket(bool swapped, uint32_t wire, uint32_t held) {
  Writer body(swapped);
  body.put32(wire).bytes(held, 0xEF);
  Writer w(swapped);
  return w.block(3, body.out()).out();
}

// The older packet block, type 2, starts with two 16-bit fields where the enhanced one has a
// 32-bit interface number. One size serves as both captured and wire length.
Bytes obsoletePacket(bool swapped, uint64_t stamp, uint32_t captured) {
  Writer body(swapped);
  body.put16(0).put16(0).put32(static_cast<uint32_t>(stamp >> 32));
  body.put32(static_cast<uint32_t>(stamp)).put32(captured).put32(captured).bytes(captured, 1);
  Writer w(swapped);
  return w.block(2, body.out()).out();
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The vectors run in parallel, with one entry in each per record, in file order.
struct Read {
  std::vector<int64_t> times;
  std::vector<size_t> captured;
  std::vector<size_t> wire;
  std::string damage;  // "at N: problem"; empty for a clean end.
};

// Every step over `file`, all of it at hand.
Read readAll(const Bytes& file) {
  Read read;
  // One object serves the whole file, since what it learns from the header and the interface
  // blocks decides how later packets are read.
  CaptureFileFormat format;
  size_t at = 0;
  for (bool header = true;; header = false) {
    const uint8_t* data = file.data() + at;
    const size_t held = file.size() - at;
    const CaptureStep step = header ? format.readHeader(data, held) : format.next(data, held);
    if (step.kind == CaptureStep::kNeedMore) {
      // Asking for no more than is already held would leave a caller that fetches `needed` bytes
      // and retries stuck at the same place.
      EXPECT_GT(step.needed, held);
      // Running out of bytes exactly between records is the clean end of a file. With bytes left
      // over, or before the file header has been read, it is a cut, so an empty file counts as cut
      // short too.
      if (held > 0 || header) read.damage = "at " + std::to_string(at) + ": cut short";
      return read;
    }
    if (step.kind == CaptureStep::kDamaged) {
      read.damage = "at " + std::to_string(at) + ": " + step.problem;
      return read;
    }
    EXPECT_LE(step.consumed, held);
    EXPECT_GT(step.consumed, 0u);
    if (step.kind == CaptureStep::kRecord) {
      // The frame points into the caller's bytes and has to lie within what this step consumed.
      EXPECT_GE(step.record.frame, data);
      EXPECT_LE(step.record.frame + step.record.capturedSize, data + step.consumed);
      read.times.push_back(step.record.timeNs);
      read.captured.push_back(step.record.capturedSize);
      read.wire.push_back(step.record.wireSize);
    }
    // Moves only after a good step, so the offset in a damage message is the start of the record
    // or block that failed.
    at += step.consumed;
  }
}

constexpr int64_t kSecond = 1000000000;

// Each case works out its times by hand. With 2^-10 s units, a stamp of 1024 * 5 + 512 is 5.5 s,
// and the offset of 100 s makes it 105.5 s. In the two-section file a stamp of 2 is 2000 ns on the
// microsecond interface and 2 ns on the nanosecond one.
TEST(ProbeCaptureFileTest, ReadsRecordsOfEitherByteOrderAndAnyResolution) {
  const uint32_t kMicro = 0xA1B2C3D4;
  const uint32_t kNano = 0xA1B23C4D;
  const bool big = true;  // The other byte order than this host's.
  // The 2.2 record is written field by field because there the wire length, 90, comes before the
  // captured length, 40. In the snap length case the frame is cut to 100 bytes, yet the step still
  // has to consume all 150 to end cleanly.
  const struct {
    const char* name;
    Bytes file;
    std::vector<int64_t> times;
    std::vector<size_t> captured;
    std::vector<size_t> wire;
  } cases[] = {
      {"pcap, other byte order, microseconds",
       joined({pcapHeader(big, kMicro, 65535), pcapRecord(big, 7, 250, 60, 60),
               pcapRecord(big, 8, 999999, 40, 90)}),
       {7 * kSecond + 250000, 8 * kSecond + 999999000},
       {60, 40},
       {60, 90}},
      {"pcap, nanoseconds, a record past the snap length cut to it",
       joined({pcapHeader(false, kNano, 100), pcapRecord(false, 1, 5, 150, 150)}),
       {kSecond + 5},
       {100},
       {150}},
      {"pcap 2.2, its lengths the other way round",
       joined({pcapHeader(false, kMicro, 65535, 2),
               Writer(false).put32(1).put32(0).put32(90).put32(40).bytes(40, 0).out()}),
       {kSecond},
       {40},
       {90}},
      {"pcapng, other byte order, the default microseconds",
       joined({sectionHeader(big), interface(big, 1), enhancedPacket(big, 0, 3000001, 50, 70, 50)}),
       {3 * kSecond + 1000},
       {50},
       {70}},
      {"pcapng, 2^-10 s, an offset of 100 s",
       joined({sectionHeader(false), interface(false, 1, 0x80 | 10, 100),
               enhancedPacket(false, 0, 1024 * 5 + 512, 30, 30, 30)}),
       {105 * kSecond + kSecond / 2},
       {30},
       {30}},
      {"pcapng, a second section in the other byte order with interfaces of its own, and "
       "blocks that carry no packet",
       joined({sectionHeader(false), interface(false, 1, 9), interface(false, 1, 6),
               enhancedPacket(false, 1, 2, 20, 20, 20), Writer(false).block(0x40000BAD, {}).out(),
               sectionHeader(big), interface(big, 1, 9), enhancedPacket(big, 0, 2, 21, 21, 24),
               simplePacket(big, 33, 12), obsoletePacket(big, 7, 16)}),
       {2000, 2, 0, 7},
       {20, 21, 12, 16},
       {20, 21, 33, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = readAll(c.file);
    // An empty damage string shows that the reader got to the very end of the file, beyond the
    // last record it returned.
    EXPECT_EQ("", read.damage);
    EXPECT_EQ(c.times, read.times);
    EXPECT_EQ(c.captured, read.captured);
    EXPECT_EQ(c.wire, read.wire);
  }
}

// The offsets follow from the builders' sizes: a pcap header of 24 and a record of 16 + 10 put the
// next record at 50, and a section header of 28 and an interface of 24 put the next block at 52.
TEST(ProbeCaptureFileTest, DamageIsFoundAtTheRecordItIsIn) {
  const Bytes pcap = pcapHeader(false, 0xA1B2C3D4, 65535);
  const Bytes ngStart = joined({sectionHeader(false), interface(false, 1)});
  Bytes badLength = enhancedPacket(false, 0, 1, 20, 20, 20);
  badLength[4] = 30;  // A length no block has: not a multiple of 4.
  Bytes cutRecord = pcapRecord(false, 1, 0, 10, 10);
  // Leaves the 16-byte record header and 4 of the 10 frame bytes.
  cutRecord.resize(20);
  Bytes version3 = pcap;
  // Byte 4 is the low byte of the major version on a little-endian host. The minor version stays
  // 4, hence the 3.4 in the message.
  version3[4] = 3;
  const struct {
    const char* name;
    Bytes file;
    std::string damage;
  } cases[] = {
      {"no capture", Bytes(40, 'x'), "at 0: unknown file format"},
      {"a file header cut", Bytes(pcap.begin(), pcap.begin() + 10), "at 0: cut short"},
      {"pcap version 3.4", version3, "at 0: unsupported pcap savefile version 3.4"},
      {"a captured length past any snap length",
       joined({pcap, pcapRecord(false, 1, 0, 10, 10), pcapRecord(false, 1, 0, 300000, 300000)}),
       "at 50: invalid packet capture length 300000, bigger than snaplen of 65535"},
      {"a record cut", joined({pcap, pcapRecord(false, 1, 0, 10, 10), cutRecord}),
       "at 50: cut short"},
      {"a packet before any interface",
       joined({sectionHeader(false), enhancedPacket(false, 0, 1, 20, 20, 20)}),
       "at 28: a packet block before any interface description block"},
      {"a packet on an interface never described",
       joined({ngStart, enhancedPacket(false, 1, 1, 20, 20, 20)}),
       "at 52: a packet arrived on interface 1, but there's no interface description block for "
       "that interface"},
      {"an interface of another link type", joined({ngStart, interface(false, 113)}),
       "at 52: an interface has a type 113 different from the type of the first interface"},
      {"a captured length past its block",
       joined({ngStart, enhancedPacket(false, 0, 1, 90, 90, 20)}),
       "at 52: a packet's captured length 90 runs past the end of its block"},
      {"a block length not a multiple of 4", joined({ngStart, badLength}),
       "at 52: block in pcapng dump file has a length of 30 that is not a multiple of 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole string is compared, so both the offset and the exact wording of the problem are
    // fixed here.
    EXPECT_EQ(c.damage, readAll(c.file).damage);
  }
}

}  // namespace
}  // namespace rtp_probe
