// SPDX-License-Identifier: Apache-2.0
// The ranges the command line accepts. They keep every figure a run derives
// from them (deadlines in nanoseconds, packet counts, sleeps) far from
// overflow, no run longer than a month, and no sleep longer than a minute and a
// half between two packets.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_PROBE_LIMITS_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_PROBE_LIMITS_H

#include <cstdint>

namespace rtp_probe {

constexpr long long kMaxCount = 1000000000000LL;  // 10^12 packets.
constexpr double kMinDurationSeconds = 0.001;
constexpr double kMaxDurationSeconds = 30 * 86400.0;
constexpr double kMinRate = 0.01;
// Packets per second, frames times packets per frame included: about what one
// core can send, and more than the loopback path carries.
constexpr double kMaxPacketRate = 1000000;
constexpr uint32_t kMinSize = 12;    // An RTP header and nothing else.
constexpr uint32_t kMaxSize = 4096;  // The receive buffer's size: larger ones are cut.
constexpr long long kMaxFramePackets = 1024;
constexpr double kMinRtcpInterval = 0.1;
constexpr double kMaxRtcpInterval = 3600;
constexpr double kMinInterval = 0.1;
constexpr double kMaxInterval = 86400;
constexpr long long kMaxStreamsLimit = 1000000;
// Streams tracked when --max-streams is not given: a media server's calls
// live, a trunk's in a capture.
constexpr uint32_t kLiveMaxStreams = 10000;
constexpr uint32_t kAnalyzeMaxStreams = 1000000;
constexpr long long kMaxCalls = 1024;
constexpr double kMinMaxRate = 0.01;
constexpr double kMaxMaxRate = 10000;

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_PROBE_LIMITS_H
