// SPDX-License-Identifier: Apache-2.0
// What a stream carries and whose word its clock rate is: the user's
// (--clock-rate), an SDP's that announced the stream's address, RFC 3551's
// for a static payload type, or the stream's own timestamps against its
// arrivals. The statistics ask a StreamCodecSource when a stream is
// admitted; a capture's SIP messages are one.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_STREAM_CODEC_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_STREAM_CODEC_H

#include "wire/captured_frame.h"

#include <cstdint>
#include <optional>
#include <string>

namespace rtp_probe {

enum class ClockSource {
  kStatic,    // RFC 3551's rate of a static payload type.
  kSdp,       // An a=rtpmap: line for the stream's address.
  kOption,    // --clock-rate.
  kInferred,  // Timestamp units per second of arrival, snapped to a usual rate.
  kDefault,   // Nothing said it: 90 kHz, and the report says so.
};

// "static", "sdp", "option", "inferred", "default".
const char* clockSourceName(ClockSource source);

enum class MediaKind { kUnknown, kAudio, kVideo, kOther };

struct StreamCodec {
  std::string name;  // RTP encoding name ("PCMU", "opus"); empty when unknown.
  uint32_t clockRate = 0;
  ClockSource clockSource = ClockSource::kDefault;
  MediaKind media = MediaKind::kUnknown;
};

// Where a stream's codec may be learned, beside the payload type alone.
class StreamCodecSource {
 public:
  virtual ~StreamCodecSource() = default;
  // The codec of a stream of `ssrc` with `payloadType` from `source` to
  // `destination` (either may be null: unknown); nothing when it knows none.
  virtual std::optional<StreamCodec> codecOf(uint32_t ssrc, uint8_t payloadType,
                                             const FrameAddress* source,
                                             const FrameAddress* destination) const = 0;
};

// The usual RTP clock rate within 2% of `unitsPerSecond` (8, 12, 16, 24, 32,
// 44.1, 48 or 90 kHz); nothing when none is that close.
std::optional<uint32_t> snapClockRate(double unitsPerSecond);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_STREAM_CODEC_H
