// SPDX-License-Identifier: Apache-2.0
// rtp-probe's capture frame parser over any bytes under any link layer, as a
// capture file hands them over: a record's captured bytes and a wire length
// that may say the snap length cut them. The bytes sit in a buffer of exactly
// their size, so that a read past the record is a heap overflow the address
// sanitizer reports. No files and no sockets: the parser is pure.
#include "fuzz_support.h"

#include "wire/captured_frame.h"
#include "wire/coalesced_rtp.h"
#include "wire/rtp_packet.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <vector>

namespace {

using quorin::fuzz::require;
using namespace rtp_probe;

constexpr LinkLayer kLayers[] = {
    LinkLayer::kNull, LinkLayer::kLoop, LinkLayer::kEthernet, LinkLayer::kRawIp,
    LinkLayer::kIpv4, LinkLayer::kIpv6, LinkLayer::kLinuxSll, LinkLayer::kLinuxSll2,
};

CapturedFrame parseCopy(LinkLayer layer, const std::vector<uint8_t>& frame, size_t captured,
                        size_t wire) {
  const std::vector<uint8_t> copy(frame.begin(), frame.begin() + static_cast<long>(captured));
  CapturedFrame parsed = parseCapturedFrame(layer, copy.data(), copy.size(), wire);
  if (parsed.kind != FrameKind::kUdp) return parsed;
  require(parsed.payload >= copy.data() &&
              parsed.payload + parsed.payloadSize <= copy.data() + copy.size(),
          "the payload lies within the record");
  require(parsed.payloadSize <= parsed.payloadWireSize, "no more payload than the wire carried");
  require(parsed.payloadWireSize <= 65535 - 8, "a UDP length is 16 bits");
  require(parsed.source.version == parsed.destination.version &&
              (parsed.source.version == 4 || parsed.source.version == 6),
          "both addresses are of one IP version");
  if (wire <= captured) {
    require(parsed.payloadSize == parsed.payloadWireSize, "an uncut datagram is whole");
  }
  // Rebased onto `frame`, so that the caller can compare offsets.
  parsed.payload = frame.data() + (parsed.payload - copy.data());
  return parsed;
}

// A datagram taken apart must be packets of one source with consecutive
// numbers, all of one size but a last that is no longer.
void checkCoalesced(const uint8_t* payload, size_t size) {
  const size_t segment = coalescedRtpSegmentSize(payload, size);
  if (segment == 0) return;
  require(segment >= kRtpHeaderSize && segment < size, "a segment is a packet and not the whole");
  const std::optional<RtpPacketView> first = parseRtpPacket(payload, segment);
  require(first.has_value(), "the first segment is RTP");
  uint16_t step = 0;
  for (size_t offset = segment; offset < size; offset += segment) {
    const size_t length = std::min(segment, size - offset);
    require(length >= kRtpHeaderSize, "every segment holds a header");
    const std::optional<RtpPacketView> next = parseRtpPacket(payload + offset, length);
    require(next && next->header.ssrc == first->header.ssrc &&
                next->header.sequence == static_cast<uint16_t>(first->header.sequence + ++step),
            "every segment is the source's next packet");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const LinkLayer layer = input.PickValueInArray(kLayers);
  const auto cutBy = input.ConsumeIntegral<uint16_t>();
  const std::vector<uint8_t> frame = input.ConsumeRemainingBytes<uint8_t>();

  // As the capture kept it, possibly cut.
  const CapturedFrame whole = parseCopy(layer, frame, frame.size(), frame.size() + cutBy);
  require(cutBy > 0 || whole.kind != FrameKind::kTruncated,
          "a frame nothing was cut from is never truncated");
  if (whole.kind != FrameKind::kUdp) return 0;
  checkCoalesced(whole.payload, whole.payloadSize);

  // The same frame cut shorter still: truncated before the end of the UDP
  // header, a shorter payload of the same datagram after it.
  const auto headers = static_cast<size_t>(whole.payload - frame.data());
  const size_t keep = frame.empty() ? 0 : static_cast<size_t>(cutBy) % (frame.size() + 1);
  const CapturedFrame cut = parseCopy(layer, frame, keep, frame.size() + cutBy + 1);
  if (keep < headers) {
    require(cut.kind == FrameKind::kTruncated, "a cut in the headers is truncated");
  } else {
    require(cut.kind == FrameKind::kUdp && cut.payload == whole.payload &&
                cut.payloadWireSize == whole.payloadWireSize &&
                cut.payloadSize == std::min(keep - headers, whole.payloadSize),
            "a cut in the payload leaves the same datagram, shorter");
  }
  return 0;
}
