// SPDX-License-Identifier: Apache-2.0
// The media a capture's SIP messages announced: for each media address and
// port an SDP named, its payload types with their encoding names and clock
// rates, so that the streams that flow there are counted at their own
// clocks and named. A later SDP for the same address replaces the earlier
// one; at most kMaxSdpAddresses are kept, the one learned longest ago
// giving way. Not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_SDP_SESSIONS_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_SDP_SESSIONS_H

#include "stats/stream_codec.h"
#include "wire/captured_frame.h"
#include "wire/sip_sdp.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace rtp_probe {

constexpr size_t kMaxSdpAddresses = 4096;

struct SipFigures {
  uint64_t messages = 0;     // SIP requests and responses seen.
  uint64_t sdpSessions = 0;  // Of them, those whose SDP was read.
  uint64_t malformed = 0;    // SIP or SDP that could not be read whole: nothing learned.
};

class SdpSessions final : public StreamCodecSource {
 public:
  // Takes one datagram; false when it was no SIP message.
  bool take(const uint8_t* data, size_t size);

  // The stream's codec by where it went, else by where it came from (an
  // endpoint sends from the port it receives on); nothing when no SDP
  // announced the address or its payload type.
  std::optional<StreamCodec> codecOf(uint32_t ssrc, uint8_t payloadType, const FrameAddress* source,
                                     const FrameAddress* destination) const override;

  const SipFigures& figures() const { return mFigures; }

 private:
  struct Key {
    int version = 0;
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;
    bool operator<(const Key& other) const;
  };
  struct Entry {
    SdpMedia media;
    uint64_t learned = 0;  // The order it was learned in.
  };

  static Key keyOf(const FrameAddress& address);
  void learn(SdpMedia media);
  std::optional<StreamCodec> lookUp(const FrameAddress* address, uint8_t payloadType) const;

  std::map<Key, Entry> mEntries;
  uint64_t mLearned = 0;
  SipFigures mFigures;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_SDP_SESSIONS_H
