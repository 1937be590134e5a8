// SPDX-License-Identifier: Apache-2.0
// --csv: one line per RTP packet received, for a picture of the run or any
// other analysis. Columns:
//   arrival_s     arrival on the wall clock, seconds since 1970, to the nanosecond
//   ssrc          decimal
//   sequence      the 16-bit RTP sequence number
//   size          bytes on the wire (more than were kept when truncated)
//   tos           the TOS / traffic-class byte, decimal; empty when unknown
//   latency_ms    one way, from the probe's send time; empty without one
//   jitter_ms     the stream's interarrival jitter after this packet
//   lost          the stream's packets lost so far
//   payload_type  the packet's RTP payload type; after the columns above, so
//                 that readers that take them by position read them as before
//   frame         the index of its frame (its RTP timestamp's) in the stream
//   late_ms       its transit above the lowest of the last 10 s: late for a
//                 playout delay below it
// jitter_ms, lost, frame and late_ms are empty for streams beyond
// --max-streams; frame and late_ms for a duplicate too. Used by the thread
// that feeds the statistics only; buffered, and flushed when closed.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_PACKET_LOG_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_PACKET_LOG_H

#include "stats/receive_statistics.h"
#include "stats/stream_statistics.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rtp_probe {

struct PacketLine {
  int64_t arrivalNs = 0;
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  uint8_t payloadType = 0;
  size_t size = 0;
  int32_t tos = -1;  // -1: unknown.
  std::optional<int64_t> latencyNs;
  std::optional<StreamCounts> stream;
  std::optional<PacketQuality> quality;
};

// The line of a datagram that `statistics` has just taken as RTP, with the
// TOS byte it came with; nothing when it is no RTP packet.
std::optional<PacketLine> packetLineOf(const Datagram& datagram, int32_t tos,
                                       const ReceiveStatistics& statistics);

class PacketLog {
 public:
  // Creates (or empties) `path` and writes the header line. Nothing, with the
  // reason in `problem`, when it cannot.
  static std::unique_ptr<PacketLog> create(const std::string& path, std::string* problem);
  ~PacketLog();
  PacketLog(const PacketLog&) = delete;
  PacketLog& operator=(const PacketLog&) = delete;

  void write(const PacketLine& line);
  // Flushes and closes; false when a write failed on the way.
  bool close();

 private:
  explicit PacketLog(FILE* file);

  FILE* mFile;
  std::vector<char> mBuffer;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_PACKET_LOG_H
