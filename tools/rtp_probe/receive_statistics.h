// Everything a receiver saw: one StreamStatistics per SSRC, in the order the
// streams first appeared, the one-way latencies of packets that carried a send
// time, and datagrams that were not RTP. Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_RECEIVE_STATISTICS_H
#define QUORIN_TOOLS_RTP_PROBE_RECEIVE_STATISTICS_H

#include "latency.h"
#include "rtp_packet.h"
#include "stream_statistics.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace rtp_probe {

struct StreamReport {
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  StreamCounts counts;
};

struct ReceiveSummary {
  uint64_t datagrams = 0;  // Everything that arrived, RTP or not.
  uint64_t notRtp = 0;
  uint64_t received = 0;  // The streams' counts, added up.
  uint64_t expected = 0;
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  double jitterMs = 0;  // The highest of the streams'.
  std::optional<LatencySummary> latency;
  double packetsPerSecond = 0;  // Over the time from the first to the last arrival.
  double megabitsPerSecond = 0;
  std::vector<StreamReport> streams;
};

class ReceiveStatistics {
 public:
  explicit ReceiveStatistics(uint32_t clockRate = kVideoClockRate);

  // One datagram of `size` bytes that arrived at `arrivalNs` (wall clock, the
  // one the probe's send times use).
  void addDatagram(const uint8_t* data, size_t size, int64_t arrivalNs);

  uint64_t datagrams() const { return mDatagrams; }
  // The figures so far; the latency percentiles only when asked, as they sort.
  ReceiveSummary summary(bool withLatency) const;

 private:
  struct Stream {
    uint8_t payloadType = 0;
    StreamStatistics statistics;
  };

  uint32_t mClockRate;
  std::map<uint32_t, size_t> mIndexBySsrc;
  std::vector<uint32_t> mSsrcs;
  std::vector<Stream> mStreams;
  std::vector<int64_t> mLatenciesNs;
  uint64_t mDatagrams = 0;
  uint64_t mNotRtp = 0;
  uint64_t mBytes = 0;
  int64_t mFirstArrivalNs = 0;
  int64_t mLastArrivalNs = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_RECEIVE_STATISTICS_H
