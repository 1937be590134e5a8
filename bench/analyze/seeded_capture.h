// SPDX-License-Identifier: Apache-2.0
// The captures the analyze bench reads, written from a seed: RTP streams
// interleaved as a capture of a media server's link holds them (each stream
// one packet per slot of its round, Ethernet, IPv4, UDP to one port), with a
// seeded loss away from each stream's ends and a seeded jitter within each
// slot, in pcap or pcapng. What was written is the truth the figures of a
// reader are checked against.
#ifndef QUORIN_BENCH_ANALYZE_SEEDED_CAPTURE_H
#define QUORIN_BENCH_ANALYZE_SEEDED_CAPTURE_H

#include <cstdint>
#include <string>

namespace quorin {
namespace bench {
namespace analyze {

enum class CaptureFormat { kPcap, kPcapng };

struct CaptureShape {
  std::string name;  // For the table: "20 streams, 214 B".
  uint32_t streams = 20;
  uint64_t packets = 1000000;  // Sent, lost ones included; a whole number of rounds.
  // Audio: every packet 214 B on the wire (PCMU, 20 ms). Video: frames of
  // five packets at 30 frames/s, four of 1,200 B and a shorter last one.
  bool video = false;
};

struct CaptureTruth {
  uint64_t records = 0;  // Packets in the file.
  uint64_t lost = 0;     // Sent and left out.
  uint64_t fileBytes = 0;
};

constexpr uint16_t kCapturePort = 5004;

// Writes the capture of `shape` to `path`; nothing written when the file
// cannot be, with the reason in `problem`.
bool writeSeededCapture(const std::string& path, const CaptureShape& shape, CaptureFormat format,
                        uint32_t seed, CaptureTruth* truth, std::string* problem);

}  // namespace analyze
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_ANALYZE_SEEDED_CAPTURE_H
