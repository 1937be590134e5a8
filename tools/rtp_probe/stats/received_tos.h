// SPDX-License-Identifier: Apache-2.0
// The TOS (IPv4) or traffic-class (IPv6) bytes that received datagrams
// carried, DSCP and ECN together, counted per value. Not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_RECEIVED_TOS_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_RECEIVED_TOS_H

#include <array>
#include <cstdint>

namespace rtp_probe {

class ReceivedTos {
 public:
  void add(int32_t byte) {
    if (byte >= 0 && byte < 256) ++mCounts[static_cast<size_t>(byte)];
  }
  uint64_t countOf(uint8_t byte) const { return mCounts[byte]; }

 private:
  std::array<uint64_t, 256> mCounts{};
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_RECEIVED_TOS_H
