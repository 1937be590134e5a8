// SPDX-License-Identifier: Apache-2.0
// Everything a receiver saw: one StreamStatistics per valid SSRC (two
// packets in sequence), in the order the streams first appeared, up to a
// fixed number of streams, a place given up by a stream silent for five
// seconds or carrying far less than a source without one; the packets of
// the sources that were no stream; packets with a stream's SSRC from
// another address, kept out of its figures; the one-way latencies of
// packets that carried a send time; and the datagrams that were RTCP, not
// RTP, empty or cut short. The totals and the result come from the streams.
// Memory stays within a fixed bound and the work per datagram too, however
// many datagrams or sources arrive. Pure and not synchronised.
#ifndef QUORIN_TOOLS_RTP_PROBE_STATS_RECEIVE_STATISTICS_H
#define QUORIN_TOOLS_RTP_PROBE_STATS_RECEIVE_STATISTICS_H

#include "stats/latency.h"
#include "stats/payload_clock_rates.h"
#include "stats/stream_codec.h"
#include "stats/stream_quality.h"
#include "stats/stream_statistics.h"
#include "stats/tracked_streams.h"
#include "stats/untracked_sources.h"
#include "stats/voice_quality.h"
#include "wire/captured_frame.h"
#include "wire/rtp_packet.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rtp_probe {

constexpr size_t kDefaultMaxStreams = 64;

struct ReceiveSettings {
  PayloadClockRates clockRates;
  // Streams tracked one by one; the packets of any further SSRC are only
  // counted together, until a stream has been silent long enough to give up
  // its place. At least 1.
  size_t maxStreams = kDefaultMaxStreams;
  // Sources that are no stream held at once (stats/untracked_sources.h); 0:
  // four times maxStreams, within 4,096 and 131,072.
  size_t untrackedCapacity = 0;
  PlayoutDelays playoutDelays;
  VoiceQualitySettings voice;
  // Asked for each new stream's codec before the payload type's own rates
  // (but after --clock-rate); it outlives the statistics. Null: none.
  const StreamCodecSource* codecs = nullptr;
};

// One datagram as the library delivered it.
struct Datagram {
  const uint8_t* data = nullptr;
  size_t size = 0;  // The bytes in the buffer.
  // Its length on the wire when the buffer cut its tail off ("rx-original-size");
  // 0 or anything up to `size` when it was not cut.
  size_t originalSize = 0;
  // Any clock, the same for every datagram; the wall clock (the one the
  // probe's send times use) for latencies.
  int64_t arrivalNs = 0;
  // Where it came from and went, when known (a capture says); they outlive
  // the call.
  const FrameAddress* source = nullptr;
  const FrameAddress* destination = nullptr;
};

struct StreamReport {
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;  // Of its latest packet; its first chose the clock rate.
  StreamCounts counts;
  // Of counts.lost: before its first packet or after its last, known from its
  // sender's count (stats/loss_at_ends.h).
  uint64_t lostAtEnds = 0;
  // Its loss patterns, frames and lateness; loss at its ends is in `quality`
  // once counted, through `lossPatterns`, the tracker as it stood.
  QualityFigures quality{};
  LossPatterns lossPatterns{1};
  std::optional<FrameAddress> source{};  // Of its first packet, when known.
  // A live run's silence at the end: from the stream's last arrival to the
  // end of the run, when its sender said no BYE; 0 when it did. Nothing
  // where it is not measured.
  std::optional<double> silentTailMs{};
  StreamCodec codec{};   // As its first packet's payload type gave it.
  VoiceQuality voice{};  // The E-model's estimate, for audio.
  // Packets with its SSRC from another address, kept out of its figures;
  // the addresses they came from, one after another; moves after a silence.
  uint64_t foreignPackets = 0;
  uint64_t collisions = 0;
  uint64_t moved = 0;
};

struct ReceiveSummary {
  uint64_t datagrams = 0;  // Everything that arrived, RTP or not.
  uint64_t notRtp = 0;
  uint64_t rtcp = 0;  // RTCP on the RTP port: never a stream.
  uint64_t empty = 0;
  uint64_t truncated = 0;  // Longer than the buffer: their tail was lost.
  // Send times that gave a latency beyond kMaxLatencyNs either way: not samples.
  uint64_t invalidTimestamps = 0;
  uint64_t rtpPackets = 0;  // Datagrams that looked like RTP, of any source.
  // Of sources that were no stream: not yet valid, or valid and waiting for
  // a place; and how many such sources there were, estimated.
  uint64_t untrackedPackets = 0;
  uint64_t untrackedSources = 0;
  // Streams that gave up their place after a silence, or to a source that
  // carried far more.
  uint64_t evictedStreams = 0;
  // Packets with a tracked SSRC from an address other than its stream's
  // (RFC 3550 8.2), counted apart; the addresses they came from, counted per
  // stream each time the address changes; streams that moved to a new
  // address after a silence.
  uint64_t foreignPackets = 0;
  uint64_t ssrcCollisions = 0;
  uint64_t movedStreams = 0;
  // The tracked streams' counts added up, those evicted included.
  uint64_t received = 0;
  uint64_t expected = 0;
  uint64_t lost = 0;
  uint64_t lostAtEnds = 0;  // Of lost: the streams' lostAtEnds, added up.
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t outages = 0;
  double longestOutageMs = 0;  // The longest of the streams'.
  // The highest of the streams': the running estimate at the end (what RTCP
  // reports carry), its mean over the run and its maximum.
  double jitterMs = 0;
  double jitterMeanMs = 0;
  double jitterMaxMs = 0;
  std::optional<LatencySummary> latency;
  double packetsPerSecond = 0;  // Over the time from the first to the last arrival.
  double megabitsPerSecond = 0;
  std::vector<StreamReport> streams;  // Those tracked now.
  StreamCounts evicted;               // Those evicted, added up.
  // Their late packets, added up, by delay as each stream's lateness.
  std::array<uint64_t, kMaxPlayoutDelays> evictedLate{};
  // What the streams' voice estimates are made with: rateStreams() again
  // after either changes, or after their loss does.
  VoiceQualitySettings voiceSettings;
  std::optional<double> roundTripMs;
};

// Each stream's `voice` from its figures as they stand.
void rateStreams(ReceiveSummary* summary);

class ReceiveStatistics {
 public:
  explicit ReceiveStatistics(const ReceiveSettings& settings = ReceiveSettings());

  // Takes one datagram into the figures and says what it was, so that the
  // caller can hand RTCP on to its session.
  DatagramKind addDatagram(const Datagram& datagram);
  // One datagram of `size` bytes, not cut, that arrived at `arrivalNs`.
  DatagramKind addDatagram(const uint8_t* data, size_t size, int64_t arrivalNs);

  uint64_t datagrams() const { return mDatagrams; }
  // The figures of one tracked stream so far; nothing for an untracked SSRC.
  std::optional<StreamCounts> countsOf(uint32_t ssrc) const;
  // Where a tracked stream's first packet came from, when that was known.
  std::optional<FrameAddress> sourceOf(uint32_t ssrc) const;
  // What the trackers said of the stream's packet added last.
  std::optional<PacketQuality> latestPacketOf(uint32_t ssrc) const;
  ReceiveSummary summary(bool withLatency) const;
  // Begins the interval whose loss runs the next summaries count apart.
  void markInterval();

 private:
  void countArrival(int64_t arrivalNs, size_t wireSize, bool truncated);
  void addRtp(const RtpPacketView& packet, const Datagram& datagram, size_t wireSize);
  bool fromElsewhere(TrackedStream* stream, const FrameAddress* address, int64_t arrivalNs);
  void admit(UntrackedSource* source);
  StreamCodec codecOf(uint32_t ssrc, uint8_t payloadType, const FrameAddress* source,
                      const FrameAddress* destination) const;
  void addToStream(TrackedStream* stream, const HeldPacket& packet, const FrameAddress* address,
                   const EarlierPackets* earlier = nullptr);
  void addLatency(int64_t sendTimeNs, int64_t arrivalNs);

  ReceiveSettings mSettings;
  TrackedStreams mStreams;
  UntrackedSources mUntracked;
  LatencyHistogram mLatency;
  uint64_t mDatagrams = 0;
  uint64_t mNotRtp = 0;
  uint64_t mRtcp = 0;
  uint64_t mEmpty = 0;
  uint64_t mTruncated = 0;
  uint64_t mInvalidTimestamps = 0;
  uint64_t mRtpPackets = 0;
  uint64_t mForeignPackets = 0;
  uint64_t mCollisions = 0;
  uint64_t mMoved = 0;
  uint64_t mBytes = 0;
  int64_t mFirstArrivalNs = 0;
  int64_t mLastArrivalNs = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_STATS_RECEIVE_STATISTICS_H
