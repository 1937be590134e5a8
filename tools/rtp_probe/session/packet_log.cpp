// SPDX-License-Identifier: Apache-2.0
#include "session/packet_log.h"

#include "stats/latency.h"
#include "wire/rtp_packet.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace rtp_probe {
namespace {

constexpr size_t kBufferBytes = 1 << 20;
constexpr const char* kHeader =
    "arrival_s,ssrc,sequence,size,tos,latency_ms,jitter_ms,lost,payload_type,frame,late_ms\n";

}  // namespace

std::optional<PacketLine> packetLineOf(const Datagram& datagram, int32_t tos,
                                       const ReceiveStatistics& statistics) {
  const bool truncated = datagram.originalSize > datagram.size;
  const std::optional<RtpPacketView> packet =
      parseRtpPacket(datagram.data, datagram.size, truncated);
  if (!packet) return std::nullopt;
  PacketLine line;
  line.arrivalNs = datagram.arrivalNs;
  line.ssrc = packet->header.ssrc;
  line.sequence = packet->header.sequence;
  line.payloadType = packet->header.payloadType;
  line.size = truncated ? datagram.originalSize : datagram.size;
  line.tos = tos;
  if (packet->sendTimeNs) line.latencyNs = oneWayLatencyNs(*packet->sendTimeNs, datagram.arrivalNs);
  line.stream = statistics.countsOf(packet->header.ssrc);
  line.quality = statistics.latestPacketOf(packet->header.ssrc);
  return line;
}

std::unique_ptr<PacketLog> PacketLog::create(const std::string& path, std::string* problem) {
  FILE* file = fopen(path.c_str(), "we");
  if (file == nullptr) {
    *problem = "--csv: '" + path + "': " + strerror(errno);
    return nullptr;
  }
  std::unique_ptr<PacketLog> log(new PacketLog(file));
  fputs(kHeader, file);
  return log;
}

PacketLog::PacketLog(FILE* file) : mFile(file), mBuffer(kBufferBytes) {
  setvbuf(mFile, mBuffer.data(), _IOFBF, mBuffer.size());
}

PacketLog::~PacketLog() { close(); }

void PacketLog::write(const PacketLine& line) {
  if (mFile == nullptr) return;
  // Whole seconds and nanoseconds apart: a double would round the nanoseconds.
  const int64_t seconds = line.arrivalNs / 1000000000;
  const int64_t nanoseconds = line.arrivalNs % 1000000000;
  fprintf(mFile, "%" PRId64 ".%09" PRId64 ",%" PRIu32 ",%u,%zu,", seconds,
          nanoseconds < 0 ? -nanoseconds : nanoseconds, line.ssrc,
          static_cast<unsigned>(line.sequence), line.size);
  if (line.tos >= 0) fprintf(mFile, "%d", line.tos);
  fputc(',', mFile);
  if (line.latencyNs) fprintf(mFile, "%.6f", static_cast<double>(*line.latencyNs) / 1e6);
  fputc(',', mFile);
  if (line.stream) {
    fprintf(mFile, "%.6f,%" PRIu64 ",", line.stream->jitterMs, line.stream->lost);
  } else {
    fputs(",,", mFile);
  }
  fprintf(mFile, "%u,", static_cast<unsigned>(line.payloadType));
  if (line.quality && line.quality->frame) fprintf(mFile, "%" PRIu64, *line.quality->frame);
  fputc(',', mFile);
  if (line.quality && line.quality->lateNs) {
    fprintf(mFile, "%.6f", static_cast<double>(*line.quality->lateNs) / 1e6);
  }
  fputc('\n', mFile);
}

bool PacketLog::close() {
  if (mFile == nullptr) return true;
  const bool failed = ferror(mFile) != 0;
  const bool closed = fclose(mFile) == 0;
  mFile = nullptr;
  return closed && !failed;
}

}  // namespace rtp_probe
