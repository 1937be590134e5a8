// SPDX-License-Identifier: Apache-2.0
#include "report/verdict.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "stats/payload_clock_rates.h"

#include <algorithm>
#include <cstdio>

namespace rtp_probe {
namespace {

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
  figures.codec = stream.codec.name;
  figures.voice = stream.voice.figures;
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
  if (const char* name = staticEncodingName(payloadType)) {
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
  const std::string scope = address.scope != 0 ? "%" + std::to_string(address.scope) : "";
  return (v6 ? "[" + std::string(host) + scope + "]" : std::string(host)) + ":" +
         std::to_string(address.port);
}

std::string voiceQualityLine(const VoiceQuality& quality, uint64_t lost) {
  if (!quality.figures || !quality.pplPercent || !quality.delayMs) return "";
  char text[160];
  const char* what = quality.anyLate ? "lost or late" : "lost";
  std::string loss = "nothing lost";
  if (*quality.pplPercent > 0) {
    snprintf(text, sizeof(text), "%.1f%% %s", *quality.pplPercent, what);
    loss = text;
    if (lost > 0) {
      snprintf(text, sizeof(text), " in %llu burst%s",
               static_cast<unsigned long long>(quality.lossRuns), quality.lossRuns == 1 ? "" : "s");
      loss += text;
    }
  }
  snprintf(text, sizeof(text), "MOS-CQ %.2f (R %.1f): %s, %.0f ms mouth to ear",
           quality.figures->mosCq, quality.figures->rCq, loss.c_str(), *quality.delayMs);
  return text;
}

std::string verdictLine(const VerdictFigures& figures) {
  std::string line = streamKindText(figures.payloadType, figures.clockRate);
  if (!figures.codec.empty() && staticEncodingName(figures.payloadType) == nullptr) {
    char kind[96];
    snprintf(kind, sizeof(kind), "%.32s (PT %u) %g kHz", figures.codec.c_str(),
             static_cast<unsigned>(figures.payloadType),
             static_cast<double>(figures.clockRate) / 1000);
    line = kind;
  }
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
  line += latenessText(figures);
  if (figures.voice) {
    snprintf(text, sizeof(text), "; MOS-CQ %.2f (R %.1f)", figures.voice->mosCq,
             figures.voice->rCq);
    line += text;
  }
  return line;
}

}  // namespace rtp_probe
