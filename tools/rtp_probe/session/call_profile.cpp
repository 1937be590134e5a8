// SPDX-License-Identifier: Apache-2.0
#include "session/call_profile.h"

#include "session/rtp_sender.h"
#include "wire/rtp_packet.h"

#include <algorithm>
#include <cmath>

namespace rtp_probe {
namespace {

// Shapes synthetic call media: a profile fixes the codec figures, a plan turns them into what an
// RtpSender follows, and a MediaShape yields one frame size after another. sendCallMedia() draws a
// frame per tick and hands it to the sender, running periodic jobs while it waits. Video frame
// sizes and the profile's limit of packets per frame come from the same delta-frame mean, so they
// have to change together.
constexpr uint32_t kPcmuPayload = 160;
constexpr uint32_t kOpusMeanPayload = 80;  // 32 kbit/s in 20 ms.
constexpr uint32_t kOpusSpread = 30;       // Each payload within +-30 bytes of it.
constexpr double kVideoFramesPerSecond = 30;
constexpr uint64_t kKeyFrameEvery = 60;  // Frames: 2 s at 30 frames/s.
constexpr double kKeyToDelta = 8;
constexpr double kDeltaSpread = 0.2;  // Each delta frame within +-20% of its mean.

uint32_t datagramOf(uint32_t payload) { return payload + static_cast<uint32_t>(kRtpHeaderSize); }

double mbpsOf(double bytesPerFrame, double framesPerSecond) {
  return bytesPerFrame * 8 * framesPerSecond / 1e6;
}

// The mean bytes of a delta frame at `mbps`, key frames 8 times as large
// once in kKeyFrameEvery.
double deltaFrameBytes(double mbps) {
  // At 2.5 Mbit/s and 30 frames/s the mean frame is about 10,417 bytes. A cycle of 60 frames
  // weighs 59 deltas plus a key worth 8, so 67 units, which makes a delta about 9,328 bytes.
  const double meanFrame = mbps * 1e6 / 8 / kVideoFramesPerSecond;
  return meanFrame * kKeyFrameEvery / (kKeyFrameEvery - 1 + kKeyToDelta);
}

}  // namespace

const char* callProfileName(CallProfileKind kind) {
  switch (kind) {
    case CallProfileKind::kOpus:
      return "opus";
    case CallProfileKind::kVideo:
      return "video";
    case CallProfileKind::kPcmu:
      break;
  }
  return "pcmu";
}

std::optional<CallProfileKind> callProfileNamed(const std::string& name) {
  for (CallProfileKind kind :
       {CallProfileKind::kPcmu, CallProfileKind::kOpus, CallProfileKind::kVideo}) {
    if (name == callProfileName(kind)) return kind;
  }
  return std::nullopt;
}

const char* callDirectionName(CallDirection direction) {
  switch (direction) {
    case CallDirection::kUp:
      return "up";
    case CallDirection::kDown:
      return "down";
    case CallDirection::kBoth:
      break;
  }
  return "both";
}

std::optional<CallDirection> callDirectionNamed(const std::string& name) {
  for (CallDirection direction : {CallDirection::kBoth, CallDirection::kUp, CallDirection::kDown}) {
    if (name == callDirectionName(direction)) return direction;
  }
  return std::nullopt;
}

CallProfile callProfileOf(CallProfileKind kind, double videoMbps) {
  CallProfile profile;
  profile.kind = kind;
  switch (kind) {
    case CallProfileKind::kPcmu:
      profile.largestPacket = datagramOf(kPcmuPayload);
      // With a 12-byte RTP header: 172 * 8 * 50 / 1e6 = 0.0688 Mbit/s.
      profile.megabitsPerSecond = mbpsOf(profile.largestPacket, profile.framesPerSecond);
      break;
    case CallProfileKind::kOpus:
      profile.payloadType = 111;
      profile.clockRate = 48000;
      profile.largestPacket = datagramOf(kOpusMeanPayload + kOpusSpread);
      profile.megabitsPerSecond = mbpsOf(datagramOf(kOpusMeanPayload), profile.framesPerSecond);
      break;
    case CallProfileKind::kVideo: {
      // The bitrate may come straight from a client's hello; the clamp also keeps the frame sizes
      // bounded.
      const double mbps = std::clamp(videoMbps, kMinVideoMbps, kMaxVideoMbps);
      profile.payloadType = 96;
      profile.clockRate = 90000;
      profile.framesPerSecond = kVideoFramesPerSecond;
      profile.largestPacket = kVideoPacketSize;
      profile.megabitsPerSecond = mbps;
      const double keyBytes = kKeyToDelta * deltaFrameBytes(mbps);
      // Key frames set the limit, as a delta reaches only 1.2 times its mean. At 2.5 Mbit/s a key
      // is about 74,627 bytes; at 1,188 payload bytes a packet that rounds up to 63, and the spare
      // one makes 64.
      profile.largestFrame =
          static_cast<uint32_t>(std::ceil(keyBytes / (kVideoPacketSize - kRtpHeaderSize))) + 1;
      break;
    }
  }
  return profile;
}

SendPlan callPlanOf(const CallProfile& profile, double durationSeconds) {
  SendPlan plan = randomPlan(0, profile.framesPerSecond, profile.largestPacket, durationSeconds,
                             profile.kind == CallProfileKind::kVideo ? profile.largestFrame : 0);
  plan.count = UINT64_MAX;
  plan.payloadType = profile.payloadType;
  plan.clockRate = profile.clockRate;
  return plan;
}

MediaShape::MediaShape(const CallProfile& profile, uint64_t seed)
    : mProfile(profile), mRandom(seed) {}

MediaShape::Frame MediaShape::frameOfBytes(uint64_t payloadBytes) const {
  const uint64_t perPacket = mProfile.largestPacket - kRtpHeaderSize;
  Frame frame;
  // Rounds up, and an empty frame still takes one packet. 74,626 bytes at 1,188 a packet make 63,
  // the last carrying 74,626 - 62 * 1,188 = 970.
  const uint64_t packets = std::max<uint64_t>(1, (payloadBytes + perPacket - 1) / perPacket);
  frame.packets = static_cast<uint32_t>(std::min<uint64_t>(packets, mProfile.largestFrame));
  const uint64_t last = payloadBytes - (frame.packets - 1) * perPacket;
  // The last packet still needs room for the probe payload, hence the lower bound. When
  // largestFrame cut the packet count, the remainder exceeds perPacket and is cut to one full
  // packet.
  frame.lastSize = static_cast<uint32_t>(std::clamp<uint64_t>(last, kProbePayloadSize, perPacket) +
                                         kRtpHeaderSize);
  return frame;
}

MediaShape::Frame MediaShape::next() {
  const uint64_t index = mFrame++;
  switch (mProfile.kind) {
    case CallProfileKind::kOpus: {
      std::uniform_int_distribution<uint32_t> payload(kOpusMeanPayload - kOpusSpread,
                                                      kOpusMeanPayload + kOpusSpread);
      return Frame{1, datagramOf(payload(mRandom))};
    }
    case CallProfileKind::kVideo: {
      const double delta = deltaFrameBytes(mProfile.megabitsPerSecond);
      // Frame 0 is a key frame, then 60, 120 and so on, so a stream opens with its largest frame.
      if (index % kKeyFrameEvery == 0) {
        return frameOfBytes(static_cast<uint64_t>(kKeyToDelta * delta));
      }
      std::uniform_real_distribution<double> spread(1 - kDeltaSpread, 1 + kDeltaSpread);
      return frameOfBytes(static_cast<uint64_t>(delta * spread(mRandom)));
    }
    case CallProfileKind::kPcmu:
      break;
  }
  return Frame{1, mProfile.largestPacket};
}

void sendCallMedia(RtpSender& sender, const CallProfile& profile, const SendPlan& plan,
                   const StopSignal& stop, PeriodicJobs& jobs, SendResult* result) {
  MediaShape shape(profile, plan.ssrc);
  const int64_t startNs = sender.startNs();
  const double periodNs = 1e9 / profile.framesPerSecond;
  for (uint64_t tick = 0;; ++tick) {
    // Counted from the start, not from the previous frame, so late wake-ups do not add up to
    // drift.
    const int64_t offsetNs = static_cast<int64_t>(static_cast<double>(tick) * periodNs);
    // At 50 frames/s a 10 s plan sends ticks 0 to 499; tick 500 falls on 10 s and ends it. A
    // duration of 0 runs until the stop.
    if (plan.durationNs > 0 && offsetNs >= plan.durationNs) break;
    if (!jobs.sleepUntil(startNs + offsetNs, stop)) break;
    const MediaShape::Frame frame = shape.next();
    sender.send(frame.packets, frame.lastSize, result);
  }
  result->packetsPerSecond = sender.packetsPerSecond();
}

}  // namespace rtp_probe
