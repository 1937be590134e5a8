// SPDX-License-Identifier: Apache-2.0
#include "report/verdict.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

namespace rtp_probe {
namespace {

constexpr double kAcceptableLateShare = 0.01;

// RFC 3551's encoding names of the static payload types; nothing for the
// others.
const char* staticPayloadName(uint8_t payloadType) {
  switch (payloadType) {
    case 0:
      return "PCMU";
    case 3:
      return "GSM";
    case 4:
      return "G723";
    case 5:
    case 6:
    case 16:
    case 17:
      return "DVI4";
    case 7:
      return "LPC";
    case 8:
      return "PCMA";
    case 9:
      return "G722";
    case 10:
    case 11:
      return "L16";
    case 12:
      return "QCELP";
    case 13:
      return "CN";
    case 14:
      return "MPA";
    case 15:
      return "G728";
    case 18:
      return "G729";
    case 25:
      return "CelB";
    case 26:
      return "JPEG";
    case 28:
      return "nv";
    case 31:
      return "H261";
    case 32:
      return "MPV";
    case 33:
      return "MP2T";
    case 34:
      return "H263";
    default:
      return nullptr;
  }
}

// Enough digits to tell a small share from none.
std::string percentText(uint64_t part, uint64_t whole) {
  if (part == 0 || whole == 0) return "0%";
  const double percent = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  char text[32];
  snprintf(text, sizeof(text), percent >= 0.1 ? "%.1f%%" : "%.2g%%", percent);
  return text;
}

std::string lossText(const VerdictFigures& figures) {
  if (figures.lost == 0) return "nothing lost";
  std::string text = percentText(figures.lost, figures.expected) + " lost";
  char runs[96];
  if (figures.lossBursts == 1) {
    snprintf(runs, sizeof(runs), " in 1 burst of %llu",
             static_cast<unsigned long long>(figures.maxLossBurst));
  } else if (figures.lossBursts > 1) {
    snprintf(runs, sizeof(runs), " in %llu bursts (longest %llu)",
             static_cast<unsigned long long>(figures.lossBursts),
             static_cast<unsigned long long>(figures.maxLossBurst));
  } else {
    runs[0] = '\0';  // Not decided yet: they may still come.
  }
  return text + runs;
}

// The smallest delay that would do, else the largest asked for.
std::string latenessText(const VerdictFigures& figures) {
  if (figures.latenessPackets == 0 || figures.delays.count == 0) return "";
  const PlayoutDelays& delays = figures.delays;
  auto acceptable = [&](size_t i) {
    return static_cast<double>(figures.late[i]) <=
           kAcceptableLateShare * static_cast<double>(figures.latenessPackets);
  };
  size_t largest = 0;
  std::optional<size_t> smallestAcceptable;
  for (size_t i = 0; i < delays.count; ++i) {
    if (delays.ms[i] > delays.ms[largest]) largest = i;
    if (acceptable(i) && (!smallestAcceptable || delays.ms[i] < delays.ms[*smallestAcceptable])) {
      smallestAcceptable = i;
    }
  }
  const size_t chosen = smallestAcceptable.value_or(largest);
  char text[96];
  snprintf(text, sizeof(text), "; a %u ms jitter buffer would get %s late", delays.ms[chosen],
           percentText(figures.late[chosen], figures.latenessPackets).c_str());
  return text;
}

}  // namespace

VerdictFigures verdictFiguresOf(const StreamReport& stream) {
  VerdictFigures figures;
  figures.payloadType = stream.payloadType;
  figures.clockRate = stream.counts.clockRate;
  figures.source = stream.source;
  figures.expected = stream.counts.expected;
  figures.lost = stream.counts.lost;
  figures.lossBursts = stream.quality.loss.lossBursts;
  figures.maxLossBurst = stream.quality.loss.maxLossBurst;
  figures.jitterMs = stream.counts.jitterMs;
  figures.framed = stream.quality.frames.framed;
  figures.frames = stream.quality.frames.received;
  figures.incompleteFrames = stream.quality.frames.incomplete;
  figures.delays = stream.quality.lateness.delays;
  figures.late = stream.quality.lateness.late;
  figures.latenessPackets = stream.quality.lateness.packets;
  return figures;
}

std::string streamKindText(uint8_t payloadType, uint32_t clockRate) {
  char text[64];
  const double kilohertz = static_cast<double>(clockRate) / 1000;
  if (const char* name = staticPayloadName(payloadType)) {
    snprintf(text, sizeof(text), "%s %g kHz", name, kilohertz);
  } else {
    snprintf(text, sizeof(text), "PT %u %g kHz", static_cast<unsigned>(payloadType), kilohertz);
  }
  return text;
}

std::string addressText(const FrameAddress& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  const bool v6 = address.version == 6;
  inet_ntop(v6 ? AF_INET6 : AF_INET, address.address, host, sizeof(host));
  return (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
         std::to_string(address.port);
}

std::string verdictLine(const VerdictFigures& figures) {
  std::string line = streamKindText(figures.payloadType, figures.clockRate);
  if (figures.source) line += " from " + addressText(*figures.source);
  line += ": " + lossText(figures);
  char text[96];
  snprintf(text, sizeof(text), figures.jitterMs >= 1 ? ", jitter %.1f ms" : ", jitter %.3f ms",
           figures.jitterMs);
  line += text;
  if (figures.framed) {
    snprintf(text, sizeof(text), ", %llu of %llu frames incomplete",
             static_cast<unsigned long long>(figures.incompleteFrames),
             static_cast<unsigned long long>(figures.frames));
    line += text;
  }
  return line + latenessText(figures);
}

}  // namespace rtp_probe
