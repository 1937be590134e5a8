// SPDX-License-Identifier: Apache-2.0
#include "relay_options.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorin {
namespace testkit {
namespace {

constexpr double kLongestDelayMs = 60000;
constexpr double kUsPerMs = 1000;

// What CLI11 reads as text first: its own conversion takes "-1" for the
// largest unsigned value and "010" for octal, neither what a user meant.
struct OptionTexts {
  std::string listen;
  std::string to;
  std::vector<std::string> dropIndices;
  std::vector<std::string> dropRanges;
  std::string dropFrom;
  std::vector<std::string> dropSequences;
  std::string bursts;
  std::string burstGap;
  std::string burstAfter;
  std::vector<std::string> duplicateIndices;
  double lossPercent = 0;
  double delayMs = 0;
  double jitterMs = 0;
  double reverseDelayMs = 0;
  double reverseJitterMs = 0;
  double reverseLossPercent = 0;
  double durationSeconds = 0;
};

std::invalid_argument aboveLargest(const std::string& text, const std::string& option,
                                   uint64_t largest) {
  return std::invalid_argument(option + ": \"" + text + "\" is above " + std::to_string(largest));
}

uint64_t parseUnsigned(const std::string& text, const std::string& option,
                       uint64_t largest = std::numeric_limits<uint64_t>::max()) {
  const auto bad = [&] {
    return std::invalid_argument(option + ": not a count: \"" + text + "\"");
  };
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) throw bad();
  uint64_t value = 0;
  for (char digit : text) {
    const auto next = static_cast<uint64_t>(digit - '0');
    if (value > (largest - next) / 10) {
      throw aboveLargest(text, option, largest);
    }
    value = value * 10 + next;
  }
  return value;
}

std::pair<uint64_t, uint64_t> parsePair(const std::string& text, char separator,
                                        const std::string& option, uint64_t largest) {
  const size_t at = text.find(separator);
  if (at == std::string::npos) {
    throw std::invalid_argument(option + ": expected A" + separator + "B, got \"" + text + "\"");
  }
  return {parseUnsigned(text.substr(0, at), option, largest),
          parseUnsigned(text.substr(at + 1), option, largest)};
}

std::vector<uint64_t> parseIndices(const std::vector<std::string>& texts,
                                   const std::string& option) {
  std::vector<uint64_t> indices;
  indices.reserve(texts.size());
  for (const std::string& text : texts) indices.push_back(parseUnsigned(text, option));
  return indices;
}

std::chrono::microseconds fromMs(double ms, const std::string& option) {
  if (!std::isfinite(ms) || ms < 0 || ms > kLongestDelayMs) {
    throw std::invalid_argument(option + ": outside 0..60000 ms");
  }
  return std::chrono::microseconds(std::llround(ms * kUsPerMs));
}

// "COUNT:MINLEN-MAXLEN", or "COUNT:LEN" for bursts of one length.
void parseBursts(const OptionTexts& texts, BurstPlan* bursts) {
  if (texts.bursts.empty()) return;
  const size_t colon = texts.bursts.find(':');
  if (colon == std::string::npos) {
    throw std::invalid_argument("--bursts: expected COUNT:MINLEN-MAXLEN, got \"" + texts.bursts +
                                "\"");
  }
  constexpr uint64_t kMost = std::numeric_limits<uint32_t>::max();
  bursts->count =
      static_cast<uint32_t>(parseUnsigned(texts.bursts.substr(0, colon), "--bursts", kMost));
  const std::string lengths = texts.bursts.substr(colon + 1);
  if (lengths.find('-') == std::string::npos) {
    bursts->minLength = bursts->maxLength =
        static_cast<uint32_t>(parseUnsigned(lengths, "--bursts", kMost));
  } else {
    const auto range = parsePair(lengths, '-', "--bursts", kMost);
    bursts->minLength = static_cast<uint32_t>(range.first);
    bursts->maxLength = static_cast<uint32_t>(range.second);
  }
  if (!texts.burstGap.empty()) {
    const auto gap = parsePair(texts.burstGap, '-', "--burst-gap", kMost);
    bursts->minGap = static_cast<uint32_t>(gap.first);
    bursts->maxGap = static_cast<uint32_t>(gap.second);
  }
  if (!texts.burstAfter.empty()) bursts->after = parseUnsigned(texts.burstAfter, "--burst-after");
}

void completeForward(const OptionTexts& texts, DirectionPlan* plan) {
  plan->dropIndices = parseIndices(texts.dropIndices, "--drop-index");
  for (const std::string& text : texts.dropRanges) {
    const auto range = parsePair(text, ':', "--drop-range", std::numeric_limits<uint64_t>::max());
    plan->dropRanges.push_back({range.first, range.second});
  }
  if (!texts.dropFrom.empty()) plan->dropFrom = parseUnsigned(texts.dropFrom, "--drop-from");
  for (const std::string& text : texts.dropSequences) {
    plan->dropSequences.push_back(static_cast<uint16_t>(
        parseUnsigned(text, "--drop-seq", std::numeric_limits<uint16_t>::max())));
  }
  if (!std::isfinite(texts.lossPercent) || texts.lossPercent < 0 || texts.lossPercent > 100) {
    throw std::invalid_argument("--loss: outside 0..100 %");
  }
  plan->lossProbability = texts.lossPercent / 100;
  parseBursts(texts, &plan->bursts);
  plan->duplicateIndices = parseIndices(texts.duplicateIndices, "--duplicate-index");
  plan->delay = fromMs(texts.delayMs, "--delay-ms");
  plan->jitter = fromMs(texts.jitterMs, "--jitter-ms");
}

void complete(const OptionTexts& texts, RelayOptions* options) {
  RelayConfig& config = options->config;
  config.listen = parseEndpoint(texts.listen);
  config.target = parseEndpoint(texts.to);
  // The relay checks these again; checked here, a mistake is named before
  // any socket exists.
  loopbackAddress(config.listen);
  loopbackAddress(config.target);
  if (config.target.port == 0) throw std::invalid_argument("--to: port 0");
  completeForward(texts, &config.forward);
  config.reverse.delay = fromMs(texts.reverseDelayMs, "--reverse-delay-ms");
  config.reverse.jitter = fromMs(texts.reverseJitterMs, "--reverse-jitter-ms");
  if (!std::isfinite(texts.reverseLossPercent) || texts.reverseLossPercent < 0 ||
      texts.reverseLossPercent > 100) {
    throw std::invalid_argument("--reverse-loss: outside 0..100 %");
  }
  config.reverse.lossProbability = texts.reverseLossPercent / 100;
}

void completeDuration(const CLI::App& app, const OptionTexts& texts, RelayOptions* options) {
  if (app.count("--duration") == 0) return;
  if (!std::isfinite(texts.durationSeconds) || texts.durationSeconds <= 0) {
    throw std::invalid_argument("--duration: must be above 0");
  }
  options->durationSeconds = texts.durationSeconds;
}

void addOptions(CLI::App& app, OptionTexts& texts, RelayOptions& options) {
  app.add_option("--listen", texts.listen, "Front address on loopback (port 0: any free one)")
      ->type_name("ADDR:PORT")
      ->required();
  app.add_option("--to", texts.to, "Target address on loopback")
      ->type_name("ADDR:PORT")
      ->required();
  app.add_option("--seed", options.config.seed, "Seed of every random choice")
      ->type_name("S")
      ->capture_default_str();
  app.add_option("--drop-index", texts.dropIndices, "Drop these datagrams (0-based)")
      ->type_name("LIST")
      ->delimiter(',');
  app.add_option("--drop-range", texts.dropRanges, "Drop LEN datagrams from START (repeatable)")
      ->type_name("START:LEN");
  app.add_option("--drop-from", texts.dropFrom, "Drop datagram N and every later one")
      ->type_name("N");
  app.add_option("--drop-seq", texts.dropSequences, "Drop RTP datagrams of these sequence numbers")
      ->type_name("LIST")
      ->delimiter(',');
  app.add_option("--loss", texts.lossPercent, "Seeded random loss of single datagrams")
      ->type_name("PCT");
  app.add_option("--bursts", texts.bursts, "Seeded loss bursts")->type_name("COUNT:MINLEN-MAXLEN");
  app.add_option("--burst-gap", texts.burstGap, "Datagrams passed before each burst")
      ->type_name("MIN-MAX")
      ->default_str("20-200");
  app.add_option("--burst-after", texts.burstAfter,
                 "Count the gap before the first burst from datagram N")
      ->type_name("N")
      ->default_str("0");
  app.add_option("--delay-ms", texts.delayMs, "Fixed delay")->type_name("MS");
  app.add_option("--jitter-ms", texts.jitterMs, "Seeded uniform 0..J ms added to the delay")
      ->type_name("J");
  app.add_option("--reverse-delay-ms", texts.reverseDelayMs, "Fixed delay of the return path")
      ->type_name("MS");
  app.add_option("--reverse-jitter-ms", texts.reverseJitterMs, "Jitter of the return path")
      ->type_name("J");
  app.add_option("--duplicate-index", texts.duplicateIndices, "Send these datagrams twice")
      ->type_name("LIST")
      ->delimiter(',');
  app.add_option("--reverse-loss", texts.reverseLossPercent,
                 "Seeded random loss of single datagrams of the return path")
      ->type_name("PERCENT");
  app.add_option("--front-netns", options.config.frontNetns,
                 "Network namespace of the front socket (its loopback)")
      ->type_name("NAME");
  app.add_option("--back-netns", options.config.backNetns,
                 "Network namespace of the back socket (its loopback)")
      ->type_name("NAME");
  app.add_flag("--rtcp", options.rtcp, "Also relay the ports one above, with the delays only");
  app.add_option("--duration", texts.durationSeconds, "Seconds to run (default: until SIGINT)")
      ->type_name("S");
}

}  // namespace

std::optional<int> parseRelayArguments(int argc, const char* const* argv, RelayOptions* options,
                                       std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Relays one UDP flow on loopback with a seeded plan of loss, duplication and "
      "delay, and prints as JSON what it did.",
      "udp-relay");
  OptionTexts texts;
  addOptions(app, texts, *options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::ParseError& error) {
    err << "udp-relay: " << error.what() << '\n';
    return kUsageExitStatus;
  }
  try {
    complete(texts, options);
    completeDuration(app, texts, options);
    // Builds the planner once, so that a plan it cannot follow is refused here.
    DirectionPlanner check(options->config.forward, options->config.seed, RelayDirection::kForward);
  } catch (const std::invalid_argument& error) {
    err << "udp-relay: " << error.what() << '\n';
    return kUsageExitStatus;
  }
  return std::nullopt;
}

RelayConfig rtcpConfigFor(const RelayConfig& rtp) {
  RelayConfig rtcp;
  rtcp.seed = rtp.seed + 1;
  rtcp.forward.delay = rtp.forward.delay;
  rtcp.forward.jitter = rtp.forward.jitter;
  rtcp.reverse.delay = rtp.reverse.delay;
  rtcp.reverse.jitter = rtp.reverse.jitter;
  rtcp.frontNetns = rtp.frontNetns;
  rtcp.backNetns = rtp.backNetns;
  return rtcp;
}

}  // namespace testkit
}  // namespace quorin
