// SPDX-License-Identifier: Apache-2.0
// The media a call carries each way, shaped as a codec would send it: pcmu
// (PT 0, 8 kHz, a 160-byte payload every 20 ms), opus (PT 111, 48 kHz, every
// 20 ms, payloads varying around 32 kbit/s) or video (PT 96, 90 kHz, 30
// frames/s at a bitrate, a key frame every 2 s about 8 times a delta frame,
// packets of at most 1,200 bytes, each frame sent as one batch). Every packet
// is a probe packet, with its send time.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_PROFILE_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_PROFILE_H

#include "session/periodic_jobs.h"
#include "session/rtp_sender.h"
#include "session/stop_signal.h"
#include "stats/send_figures.h"
#include "wire/call_bodies.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace rtp_probe {

constexpr double kDefaultVideoMbps = 2.5;
constexpr double kMinVideoMbps = 0.1;
constexpr double kMaxVideoMbps = 50;
constexpr uint32_t kVideoPacketSize = 1200;

struct CallProfile {
  CallProfileKind kind = CallProfileKind::kPcmu;
  uint8_t payloadType = 0;
  uint32_t clockRate = 8000;
  double framesPerSecond = 50;
  double megabitsPerSecond = 0;  // The media's datagrams, RTP headers included.
  uint32_t largestPacket = 0;    // Bytes, RTP header included.
  uint32_t largestFrame = 1;     // Packets.
};

const char* callProfileName(CallProfileKind kind);
std::optional<CallProfileKind> callProfileNamed(const std::string& name);
const char* callDirectionName(CallDirection direction);
std::optional<CallDirection> callDirectionNamed(const std::string& name);

// `videoMbps` applies to video only.
CallProfile callProfileOf(CallProfileKind kind, double videoMbps);

// The plan an RtpSender of the profile follows for `durationSeconds`.
SendPlan callPlanOf(const CallProfile& profile, double durationSeconds);

// The sizes of the profile's frames, one after the other, from a seed.
class MediaShape {
 public:
  struct Frame {
    uint32_t packets = 1;
    uint32_t lastSize = 0;  // Bytes of the last packet; the others are largestPacket.
  };

  MediaShape(const CallProfile& profile, uint64_t seed);
  Frame next();

 private:
  Frame frameOfBytes(uint64_t payloadBytes) const;

  CallProfile mProfile;
  std::mt19937_64 mRandom;
  uint64_t mFrame = 0;
};

// Sends the profile's media through `sender` from its start for as long as
// `plan` says or until `stop`, doing the jobs in between.
void sendCallMedia(RtpSender& sender, const CallProfile& profile, const SendPlan& plan,
                   const StopSignal& stop, PeriodicJobs& jobs, SendResult* result);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_CALL_PROFILE_H
