// SPDX-License-Identifier: Apache-2.0
// rtp-probe's reader of SIP messages and their SDP, as analyze meets them in
// a capture's UDP payloads: any bytes, in a buffer of exactly their size, so
// that a read past the datagram is a heap overflow the address sanitizer
// reports. Half the inputs start as a SIP response with an SDP body whose
// Content-Length is right, so that the SDP lines are reached at once. Pure.
#include "fuzz_support.h"

#include "wire/sip_sdp.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

namespace {

using quorin::fuzz::require;
using namespace rtp_probe;

void checkMessage(const std::vector<uint8_t>& bytes) {
  const SipMessage message = parseSipMessage(bytes.data(), bytes.size());
  require((message.verdict == SipVerdict::kNotSip) == !looksLikeSip(bytes.data(), bytes.size()),
          "a message is SIP exactly when its start line says so");
  require(message.verdict == SipVerdict::kSdp || message.media.empty(),
          "only an SDP read whole teaches media");
  require(message.media.size() <= kMaxSdpMedia, "media are bounded");
  for (const SdpMedia& media : message.media) {
    require(media.address.version == 4 || media.address.version == 6,
            "every medium has a connection address");
    require(media.address.port != 0, "a disabled medium is left out");
    require(!media.formats.empty() && media.formats.size() <= kMaxSdpFormats,
            "payload types are bounded");
    for (const SdpFormat& format : media.formats) {
      require(format.payloadType <= 127, "a payload type is 7 bits");
      require(format.encodingName.size() <= kMaxEncodingName, "names are bounded");
      require(format.encodingName.empty() == (format.clockRate == 0),
              "a map gives a name and a rate together");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool framedAsSip = input.ConsumeBool();
  const std::string rest = input.ConsumeRemainingBytesAsString();
  std::string text = rest;
  if (framedAsSip) {
    text = "SIP/2.0 200 OK\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(rest.size() + 5) + "\r\n\r\nv=0\r\n" + rest;
  }
  checkMessage(std::vector<uint8_t>(text.begin(), text.end()));
  return 0;
}
