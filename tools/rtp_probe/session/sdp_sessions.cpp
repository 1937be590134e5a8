// SPDX-License-Identifier: Apache-2.0
#include "session/sdp_sessions.h"

#include "stats/payload_clock_rates.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

namespace rtp_probe {

bool SdpSessions::Key::operator<(const Key& other) const {
  return std::tie(version, address, port) < std::tie(other.version, other.address, other.port);
}

SdpSessions::Key SdpSessions::keyOf(const FrameAddress& address) {
  Key key;
  key.version = address.version;
  memcpy(key.address.data(), address.address, key.address.size());
  key.port = address.port;
  return key;
}

bool SdpSessions::take(const uint8_t* data, size_t size) {
  SipMessage message = parseSipMessage(data, size);
  switch (message.verdict) {
    case SipVerdict::kNotSip:
      return false;
    case SipVerdict::kNoSdp:
      ++mFigures.messages;
      return true;
    case SipVerdict::kMalformed:
      ++mFigures.messages;
      ++mFigures.malformed;
      return true;
    case SipVerdict::kSdp:
      break;
  }
  ++mFigures.messages;
  ++mFigures.sdpSessions;
  for (SdpMedia& media : message.media) learn(std::move(media));
  return true;
}

void SdpSessions::learn(SdpMedia media) {
  const Key key = keyOf(media.address);
  auto found = mEntries.find(key);
  if (found == mEntries.end() && mEntries.size() >= kMaxSdpAddresses) {
    const auto oldest = std::min_element(
        mEntries.begin(), mEntries.end(),
        [](const auto& a, const auto& b) { return a.second.learned < b.second.learned; });
    mEntries.erase(oldest);
  }
  Entry& entry = mEntries[key];
  entry.media = std::move(media);
  entry.learned = ++mLearned;
}

std::optional<StreamCodec> SdpSessions::lookUp(const FrameAddress* address,
                                               uint8_t payloadType) const {
  if (address == nullptr) return std::nullopt;
  const auto found = mEntries.find(keyOf(*address));
  if (found == mEntries.end()) return std::nullopt;
  const SdpMedia& media = found->second.media;
  for (const SdpFormat& format : media.formats) {
    if (format.payloadType != payloadType) continue;
    StreamCodec codec;
    codec.media = media.kind == SdpMediaKind::kAudio   ? MediaKind::kAudio
                  : media.kind == SdpMediaKind::kVideo ? MediaKind::kVideo
                                                       : MediaKind::kOther;
    codec.name = format.encodingName;
    if (codec.name.empty()) {
      if (const char* name = staticEncodingName(payloadType)) codec.name = name;
    }
    // A static type listed without a map keeps RFC 3551's rate, whose word
    // it is; the statistics fill it in.
    if (format.clockRate != 0) {
      codec.clockRate = format.clockRate;
      codec.clockSource = ClockSource::kSdp;
    }
    return codec;
  }
  return std::nullopt;
}

std::optional<StreamCodec> SdpSessions::codecOf(uint32_t /*ssrc*/, uint8_t payloadType,
                                                const FrameAddress* source,
                                                const FrameAddress* destination) const {
  if (std::optional<StreamCodec> codec = lookUp(destination, payloadType)) return codec;
  return lookUp(source, payloadType);
}

}  // namespace rtp_probe
