// Command line of rtp-probe. Every value is checked as text by a validator of
// its own, so that an error names the option, repeats the value and says what
// is wrong with it, in one line.

#include "probe_options.h"

#include <CLI/CLI.hpp>

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <ostream>

namespace rtp_probe {
namespace {

constexpr uint32_t kMinSize = 12;    // An RTP header and nothing else.
constexpr uint32_t kMaxSize = 4096;  // The receive buffer's size: larger ones are cut.

std::string inQuotes(const std::string& value) { return "'" + value + "'"; }

// A whole number in [low, high], or the reason it is not.
std::string checkWholeNumber(const std::string& text, long long low, long long high) {
  // strtoll sets errno on overflow but never clears it, so an ERANGE left by an earlier call would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Conversion stops at the first character it cannot use, so "12x" and "1.5" leave end short of
  // the terminator. An empty text leaves end on the terminator and needs a test of its own.
  if (text.empty() || *end != '\0' || errno == ERANGE) {
    return inQuotes(text) + " is not a whole number";
  }
  // Both bounds are allowed: with 12..4096, 12 and 4096 pass while 11 and 4097 are refused.
  if (value < low || value > high) {
    return inQuotes(text) + " is outside " + std::to_string(low) + ".." + std::to_string(high);
  }
  // CLI11 takes an empty string from a validator as approval, and any other as the message of the
  // error.
  return std::string();
}

// Needs no errno: an overflowing "1e999" becomes infinity and is refused together with "inf" and
// "nan". Exponent forms such as "1e3" pass.
std::string checkPositiveNumber(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value)) {
    return inQuotes(text) + " is not a number";
  }
  if (value <= 0) return inQuotes(text) + " must be greater than 0";
  return std::string();
}

// The bounds are captured by value, since the validator runs during the parse, after this function
// has returned. CLI11 runs it before converting the text, so a refused value does not reach the
// option's field.
CLI::Validator wholeNumber(long long low, long long high) {
  return CLI::Validator(
      [low, high](std::string& text) { return checkWholeNumber(text, low, high); }, "");
}

CLI::Validator positiveNumber() {
  return CLI::Validator([](std::string& text) { return checkPositiveNumber(text); }, "");
}

// Calls the same parseEndpoint that endpointFrom uses after the parse. Here only its verdict and
// its problem text count; the endpoint itself is dropped.
CLI::Validator endpointText() {
  return CLI::Validator(
      [](std::string& text) {
        std::string problem;
        if (parseEndpoint(text, &problem)) return std::string();
        return inQuotes(text) + ": " + problem;
      },
      "");
}

CLI::Validator existingInterface() {
  return CLI::Validator(
      [](std::string& text) {
        // IF_NAMESIZE counts the terminating null, so a name of exactly that many characters is
        // already too long.
        if (text.empty() || text.size() >= IF_NAMESIZE) {
          return inQuotes(text) + " is not an interface name";
        }
        if (if_nametoindex(text.c_str()) == 0) return inQuotes(text) + ": no such interface";
        return std::string();
      },
      "");
}

// The raw texts of the endpoint options; turned into endpoints once parsed.
struct EndpointTexts {
  // Stays empty when the option is not given, which endpointFrom reads as no endpoint.
  std::string local;
  std::string peer;
};

// Called for the program and for both subcommands with the same fields behind each set. A count of
// 0 is refused because applyModeDefaults reads 0 as not given.
void addCountAndDuration(CLI::App& app, ProbeOptions* options) {
  app.add_option("--count", options->count, "Packets to send (or to receive, then stop)")
      ->type_name("N")
      ->check(wholeNumber(1, std::numeric_limits<int64_t>::max()));
  app.add_option("--duration", options->durationSeconds, "Seconds after which the run ends")
      ->type_name("SECONDS")
      ->check(positiveNumber());
}

// recv does not get these options. capture_default_str copies into the help the value a field
// holds at this moment, so the defaults must be in place before the call.
void addPacing(CLI::App& app, ProbeOptions* options) {
  app.add_option("--rate", options->rate, "Packets per second")
      ->type_name("PPS")
      ->check(positiveNumber())
      ->capture_default_str();
  app.add_option("--size", options->size, "Datagram size in bytes, RTP header included")
      ->type_name("BYTES")
      ->check(wholeNumber(kMinSize, kMaxSize))
      ->capture_default_str();
}

void addSocketOptions(CLI::App& app, ProbeOptions* options) {
  app.add_option("--dscp", options->dscp, "DSCP, written as type of service / traffic class")
      ->type_name("0..63")
      ->check(wholeNumber(0, 63))
      ->capture_default_str();
  app.add_option("--cos", options->cos, "Socket priority (above 6 needs root)")
      ->type_name("N")
      ->check(wholeNumber(0, std::numeric_limits<uint32_t>::max()));
  app.add_option("--ifname", options->ifname, "Interface to bind to (needs root)")
      ->type_name("NAME")
      ->check(existingInterface());
  app.add_option("--sndbuf", options->sndbuf, "SO_SNDBUF in bytes (0: the system's)")
      ->type_name("BYTES")
      ->check(wholeNumber(0, std::numeric_limits<int32_t>::max()));
  app.add_option("--rcvbuf", options->rcvbuf, "SO_RCVBUF in bytes (0: the system's)")
      ->type_name("BYTES")
      ->check(wholeNumber(0, std::numeric_limits<int32_t>::max()));
  app.add_flag("--blocking", options->blocking, "Keep the socket in blocking mode");
}

void addOutput(CLI::App& app, ProbeOptions* options) {
  app.add_flag("--json", options->json, "Print the report as one JSON object");
  app.add_flag("--quiet", options->quiet, "Only warnings and errors of the library's log");
  app.add_flag("--trace", options->trace,
               "Emit the library's trace markers around each send (video category)");
}

// Called for the subcommands only, so a run without one has no endpoints. The two flags differ
// because a sender cannot do without a peer, nor a receiver without a local address.
void addEndpoints(CLI::App& app, EndpointTexts* texts, bool peerRequired, bool localRequired) {
  CLI::Option* local = app.add_option("--local", texts->local, "Local ADDR:PORT")
                           ->type_name("ADDR:PORT")
                           ->check(endpointText());
  CLI::Option* peer = app.add_option("--peer", texts->peer, "Peer ADDR:PORT")
                          ->type_name("ADDR:PORT")
                          ->check(endpointText());
  if (localRequired) local->required();
  if (peerRequired) peer->required();
}

// The text has already passed endpointText, so the problem string has nothing left to report.
std::optional<Endpoint> endpointFrom(const std::string& text) {
  std::string ignored;
  if (text.empty()) return std::nullopt;
  return parseEndpoint(text, &ignored);
}

// Both ends of one socket must be of one family.
std::string checkFamilies(const ProbeOptions& options, const EndpointTexts& texts) {
  // With one end missing there is nothing to compare; an IPv4 --local with an IPv6 --peer is
  // refused.
  if (options.local && options.peer && options.local->family != options.peer->family) {
    return "--peer: " + inQuotes(texts.peer) + " is not of the family of --local " +
           inQuotes(texts.local);
  }
  return std::string();
}

// A receiving run keeps a count of 0, and a given count stands even beside a duration. Otherwise
// the count is derived, so mode, duration and rate must be final by now.
void applyModeDefaults(ProbeOptions* options) {
  const bool countGiven = options->count != 0;
  if (options->mode == ProbeMode::kReceive || countGiven) return;
  if (options->durationSeconds > 0) {
    // Rounded up, so that a part of a packet still counts: 2.5 s at 50 per second gives 125, and
    // 0.01 s gives 1 rather than 0.
    options->count = static_cast<uint64_t>(std::ceil(options->durationSeconds * options->rate));
  } else {
    options->count = kDefaultCount;
  }
}

// CLI11 keeps messages on one line except a few; the tool promises one.
std::string oneLine(std::string text) {
  // A newline becomes a space so that the words around it stay apart; one at the end is then
  // trimmed away.
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// Returns nothing when the run should go ahead, or the exit status to end with, after help went to
// out or an error to err. On an error the options may be partly filled.
std::optional<int> parseProbeArguments(int argc, const char* const* argv, ProbeOptions* options,
                                       std::ostream& out, std::ostream& err) {
  CLI::App app("Carries an RTP stream through SocketWrapper objects and reports on it.",
               "rtp-probe");
  EndpointTexts texts;
  addCountAndDuration(app, options);
  addPacing(app, options);
  addSocketOptions(app, options);
  addOutput(app, options);
  app.add_flag("--ipv6", options->ipv6, "Run the loopback stream over ::1");

  CLI::App* send = app.add_subcommand("send", "Send an RTP stream to --peer");
  addEndpoints(*send, &texts, /*peerRequired=*/true, /*localRequired=*/false);
  addCountAndDuration(*send, options);
  addPacing(*send, options);
  addSocketOptions(*send, options);
  addOutput(*send, options);

  CLI::App* recv = app.add_subcommand("recv", "Receive RTP streams on --local");
  addEndpoints(*recv, &texts, /*peerRequired=*/false, /*localRequired=*/true);
  addCountAndDuration(*recv, options);
  addSocketOptions(*recv, options);
  addOutput(*recv, options);
  // No subcommand means the loopback run; more than one is refused, so at most one of the parsed()
  // tests below holds.
  app.require_subcommand(0, 1);

  try {
    // Both help classes derive from ParseError, so their handlers must come first; otherwise a
    // request for help would be reported as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::ParseError& error) {
    err << "rtp-probe: " << oneLine(error.what()) << '\n';
    return kUsageExitStatus;
  }

  // Without a subcommand the mode stays as the caller set it.
  if (send->parsed()) options->mode = ProbeMode::kSend;
  if (recv->parsed()) options->mode = ProbeMode::kReceive;
  options->local = endpointFrom(texts.local);
  options->peer = endpointFrom(texts.peer);
  const std::string familyProblem = checkFamilies(*options, texts);
  if (!familyProblem.empty()) {
    err << "rtp-probe: " << familyProblem << '\n';
    return kUsageExitStatus;
  }
  applyModeDefaults(options);
  return std::nullopt;
}

}  // namespace rtp_probe
