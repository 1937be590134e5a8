// SPDX-License-Identifier: Apache-2.0
// IP packet delay variation (RFC 3393) of one stream: for each pair of
// consecutive sequence numbers that both arrived, the difference of their
// one-way delays, (arrival2 - arrival1) - (send2 - send1). The clocks' offset
// cancels out, so that it needs no synchronised clocks; the sizes go into a
// fixed histogram. A pair across a loss, a reordering or a packet without a
// send time gives no sample. Not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_DELAY_VARIATION_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_DELAY_VARIATION_H

#include "stats/latency.h"

#include <cstdint>
#include <optional>

namespace rtp_probe {

class DelayVariation {
 public:
  // A packet of the stream, in arrival order.
  void add(uint16_t sequence, int64_t sendTimeNs, int64_t arrivalNs);

  // p50, p99 and the largest size of the variation; nothing without a pair.
  std::optional<LatencySummary> summary() const { return mSizes.summary(); }
  uint64_t samples() const { return mSizes.count(); }

 private:
  struct Last {
    uint16_t sequence;
    int64_t sendTimeNs;
    int64_t arrivalNs;
  };

  std::optional<Last> mLast;
  LatencyHistogram mSizes;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_DELAY_VARIATION_H
