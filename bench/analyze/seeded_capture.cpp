// SPDX-License-Identifier: Apache-2.0
#include "analyze/seeded_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace quorin {
namespace bench {
namespace analyze {
namespace {

// Generates RTP packets round by round, one per stream in each round, and passes them through
// CaptureFile into the chosen format. One random generator, drawn from in a fixed order, supplies
// stream identities, last-packet sizes, losses and jitter, so adding or moving a draw changes the
// values after it. The truth is counted in the same loop that writes or skips each packet, and
// success is known only once CaptureFile::close has flushed the file.
constexpr int64_t kStartNs = 1767225600LL * 1000000000LL;
constexpr size_t kLinkHeaders = 14 + 20 + 8;  // Ethernet, IPv4, UDP.
constexpr size_t kAudioFrame = 214;
constexpr size_t kVideoFrame = 1200;
constexpr uint32_t kFramePackets = 5;
constexpr int64_t kAudioRoundNs = 20000000;
// A video round is one packet's share of a frame: 33333333 / 5 = 6666666 ns.
constexpr int64_t kVideoRoundNs = 33333333 / kFramePackets;
constexpr double kLossShare = 0.002;

// Owns the FILE: close() reports the outcome and clears the handle, and the destructor closes it
// if close() was not reached. header() must come before the first record().
class CaptureFile {
 public:
  CaptureFile(FILE* file, CaptureFormat format) : mFile(file), mFormat(format) {
    setvbuf(mFile, nullptr, _IOFBF, 1 << 20);
  }
  ~CaptureFile() {
    if (mFile != nullptr) fclose(mFile);
  }
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  void header() {
    if (mFormat == CaptureFormat::kPcap) {
      put32(0xA1B23C4D);  // Nanoseconds.
      put16(2);
      put16(4);
      put32(0);
      put32(0);
      put32(262144);
      put32(1);  // Ethernet.
      return;
    }
    put32(0x0A0D0D0A);  // Section header.
    put32(28);
    put32(0x1A2B3C4D);
    put16(1);
    put16(0);
    put32(0xFFFFFFFF);
    put32(0xFFFFFFFF);
    put32(28);
    put32(1);  // Interface description, if_tsresol 9: nanoseconds.
    put32(32);
    put16(1);
    put16(0);
    put32(262144);
    put16(9);
    put16(1);
    put32(9);
    put32(0);
    put32(32);
  }

  void record(int64_t timeNs, const uint8_t* frame, size_t size) {
    const auto stamp = static_cast<uint64_t>(timeNs);
    if (mFormat == CaptureFormat::kPcap) {
      put32(static_cast<uint32_t>(stamp / 1000000000));
      put32(static_cast<uint32_t>(stamp % 1000000000));
      put32(static_cast<uint32_t>(size));
      put32(static_cast<uint32_t>(size));
      fwrite(frame, 1, size, mFile);
      return;
    }
    // Pcapng blocks fill whole 32-bit words and carry their length at both ends: a 214-byte frame
    // is padded to 216, giving a length of 32 + 216 = 248.
    const size_t padded = (size + 3) / 4 * 4;
    const auto length = static_cast<uint32_t>(32 + padded);
    put32(6);
    put32(length);
    put32(0);
    put32(static_cast<uint32_t>(stamp >> 32));
    put32(static_cast<uint32_t>(stamp));
    put32(static_cast<uint32_t>(size));
    put32(static_cast<uint32_t>(size));
    fwrite(frame, 1, size, mFile);
    static const uint8_t kZeros[4] = {};
    fwrite(kZeros, 1, padded - size, mFile);
    put32(length);
  }

  // Single writes go unchecked: the stream's error flag remembers an earlier failure, and fclose
  // reports one from the last flush. Call it once, as mFile is null afterwards.
  bool close(uint64_t* bytes) {
    *bytes = static_cast<uint64_t>(ftell(mFile));
    const bool ok = ferror(mFile) == 0;
    const bool closed = fclose(mFile) == 0;
    mFile = nullptr;
    return ok && closed;
  }

 private:
  void put16(uint16_t value) { fwrite(&value, 2, 1, mFile); }
  // Written in host byte order, which a reader detects from the magic number in the header.
  void put32(uint32_t value) { fwrite(&value, 4, 1, mFile); }

  FILE* mFile;
  const CaptureFormat mFormat;
};

// Stores network byte order from the last byte back: 0x1234 in 2 bytes puts 0x34 at at[1], then
// 0x12 at at[0].
void putBig(uint8_t* at, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    at[i] = static_cast<uint8_t>(value);
    value >>= 8;
  }
}

struct Stream {
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint16_t sourcePort = 0;
};

// The frame of one packet of `stream`: `size` bytes on the wire.
void buildFrame(const Stream& stream, bool video, bool marker, size_t size, uint8_t* frame) {
  // The caller reuses the buffer, so the headers are cleared first; the UDP checksum stays zero,
  // which in IPv4 means none was computed.
  memset(frame, 0, kLinkHeaders + 12);
  frame[12] = 0x08;  // IPv4.
  uint8_t* ip = frame + 14;
  ip[0] = 0x45;
  putBig(ip + 2, static_cast<uint32_t>(size - 14), 2);
  ip[8] = 64;
  ip[9] = 17;
  const uint8_t source[4] = {127, 0, 0, 1};
  const uint8_t destination[4] = {127, 0, 0, 2};
  memcpy(ip + 12, source, 4);
  memcpy(ip + 16, destination, 4);
  uint8_t* udp = ip + 20;
  putBig(udp, stream.sourcePort, 2);
  putBig(udp + 2, kCapturePort, 2);
  // 34 is Ethernet plus IPv4, so a 214-byte frame has a UDP length of 180: 8 of header, 12 of RTP
  // and 160 of payload.
  putBig(udp + 4, static_cast<uint32_t>(size - 34), 2);
  uint8_t* rtp = udp + 8;
  rtp[0] = 0x80;
  rtp[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (video ? 96 : 0));
  putBig(rtp + 2, stream.sequence, 2);
  putBig(rtp + 4, stream.timestamp, 4);
  putBig(rtp + 8, stream.ssrc, 4);
}

}  // namespace

bool writeSeededCapture(const std::string& path, const CaptureShape& shape, CaptureFormat format,
                        uint32_t seed, CaptureTruth* truth, std::string* problem) {
  if (shape.streams == 0) {
    *problem = shape.name + ": no streams";
    return false;
  }
  FILE* opened = fopen(path.c_str(), "wb");
  if (opened == nullptr) {
    *problem = path + ": " + strerror(errno);
    return false;
  }
  CaptureFile file(opened, format);
  file.header();
  std::mt19937 random(seed);
  std::vector<Stream> streams(shape.streams);
  for (uint32_t i = 0; i < shape.streams; ++i) {
    streams[i].ssrc = static_cast<uint32_t>(random());
    streams[i].sequence = static_cast<uint16_t>(random());
    streams[i].timestamp = static_cast<uint32_t>(random());
    streams[i].sourcePort = static_cast<uint16_t>(20000 + i % 40000);
  }
  const uint64_t rounds = shape.packets / shape.streams;
  const int64_t roundNs = shape.video ? kVideoRoundNs : kAudioRoundNs;
  // Twenty audio streams get slots of 20000000 / 20 = 1000000 ns with jitter up to 900000, so a
  // packet stays before the next slot and records come out in time order.
  const int64_t slotNs = roundNs / shape.streams;
  std::uniform_int_distribution<int64_t> jitter(0, slotNs * 9 / 10);
  std::uniform_real_distribution<double> loss(0, 1);
  std::uniform_int_distribution<size_t> lastSize(kLinkHeaders + 12 + 100, kVideoFrame);
  std::vector<uint8_t> payload(kVideoFrame, 0xD5);
  std::vector<uint8_t> frame(kVideoFrame);
  *truth = CaptureTruth{};
  for (uint64_t round = 0; round < rounds; ++round) {
    const bool lastOfFrame = (round + 1) % kFramePackets == 0;
    const size_t videoLast = lastSize(random);
    for (uint32_t i = 0; i < shape.streams; ++i) {
      Stream& stream = streams[i];
      const size_t size = !shape.video ? kAudioFrame : lastOfFrame ? videoLast : kVideoFrame;
      // A reader infers loss from gaps between the first and last packets it sees, so both are
      // kept to make the lost count observable.
      const bool atEnds = round == 0 || round + 1 == rounds;
      if (!atEnds && loss(random) < kLossShare) {
        ++truth->lost;
      } else {
        buildFrame(stream, shape.video, shape.video && lastOfFrame, size, frame.data());
        memcpy(frame.data() + kLinkHeaders + 12, payload.data(), size - kLinkHeaders - 12);
        const int64_t at =
            kStartNs + static_cast<int64_t>(round) * roundNs + i * slotNs + jitter(random);
        file.record(at, frame.data(), size);
        ++truth->records;
      }
      // Advances for a lost packet too, which leaves the gap a reader counts.
      ++stream.sequence;
      if (!shape.video) {
        stream.timestamp += 160;
      } else if (lastOfFrame) {
        // Packets of one frame share a timestamp; a 90000 Hz clock at 30 frames a second makes
        // 3000 ticks per frame.
        stream.timestamp += 3000;
      }
    }
  }
  if (!file.close(&truth->fileBytes)) {
    *problem = path + ": a write failed";
    return false;
  }
  return true;
}

}  // namespace analyze
}  // namespace bench
}  // namespace quorin
