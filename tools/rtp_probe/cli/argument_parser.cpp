// SPDX-License-Identifier: Apache-2.0
// Command line of rtp-probe. Every option is known to the program itself as
// well as to the subcommands it applies to, so that an option written before
// its subcommand is applied, and one that does not apply to the run is
// refused rather than silently ignored. Every value is checked as text by a
// validator of its own; every error is one line that names option and value.

#include "cli/argument_parser.h"

#include "cli/option_checks.h"
#include "cli/option_rules.h"
#include "cli/probe_limits.h"
#include "cli/version_text.h"
#include "session/call_profile.h"
#include "stats/playout_lateness.h"

#include <CLI/CLI.hpp>

#include <sys/socket.h>

#include <cmath>
#include <ostream>
#include <string>

namespace rtp_probe {
namespace {

// Turns argv into a filled ProbeOptions or an exit status, driven by one table that pairs an
// option's name with the runs it applies to and a function that registers it. The table is walked
// once for the program and once per subcommand, so an option can exist in two places that write to
// the same target. After CLI11 has parsed, the chosen subcommand sets the mode, and the table is
// walked again to refuse options that do not fit that mode or were given twice. Only then does
// completeOptions get the endpoint texts. Registration, hiding from help and refusal all test the
// same run bits, so one mask in the table decides all three.
enum RunBit : unsigned {
  kLoopbackRun = 1u << 0,
  kSendRun = 1u << 1,
  kReceiveRun = 1u << 2,
  kAnalyzeRun = 1u << 3,
  kServeRun = 1u << 4,
  kCallRun = 1u << 5,
  // The runs that carry a stream; analyze reads one from a file.
  kAnyRun = kLoopbackRun | kSendRun | kReceiveRun,
};

// The raw texts of the endpoint options; turned into endpoints once parsed.
struct EndpointTexts {
  // Empty when the option was not given. It stays text during the parse and goes to
  // completeOptions once the mode is set.
  std::string local;
  std::string peer;
};

// Where the registering functions bind their options. CLI11 keeps references to the fields behind
// these pointers and writes through them during the parse, so both objects must stay alive until
// app.parse returns.
struct Targets {
  ProbeOptions* options;
  EndpointTexts* texts;
};

// One row per option. Adding an option means adding a row here; the program, the subcommands and
// the placement check pick it up from the table.
struct OptionSpec {
  // Must be spelled exactly as in the call inside `add`: checkPlacement looks the option up by
  // this name, and CLI11 throws for a name that was not registered, at a point outside the try
  // block.
  const char* name;
  // Mask of RunBit values. A run whose bit is absent gets no copy of the option on its subcommand
  // and refuses it when it is given.
  unsigned runs;
  // A plain function pointer, so only lambdas without captures fit. What they need arrives through
  // `to`, and the same function serves the program and the subcommands.
  CLI::Option* (*add)(CLI::App& app, Targets& to);
};

// clang-format off
const OptionSpec kOptionSpecs[] = {
  {"--local", kSendRun | kReceiveRun | kServeRun | kCallRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--local", to.texts->local, "Local ADDR:PORT (or HOST:PORT)")
        ->type_name("ADDR:PORT")->check(endpointText()); }},
  {"--peer", kSendRun | kReceiveRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--peer", to.texts->peer, "Peer ADDR:PORT (or HOST:PORT)")
        ->type_name("ADDR:PORT")->check(endpointText()); }},
  {"--count", kAnyRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--count", to.options->count, "RTP packets to send and receive")
        ->type_name("N")->check(wholeNumber(1, kMaxCount)); }},
  {"--duration", kAnyRun | kCallRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--duration", to.options->durationSeconds,
                          "Seconds after which the run ends")
        ->type_name("SECONDS")->check(numberWithin(kMinDurationSeconds, kMaxDurationSeconds)); }},
  {"--rate", kLoopbackRun | kSendRun, [](CLI::App& app, Targets& to) {
    // capture_default_str shows in the help the value the field holds at registration, so the
    // default lives in ProbeOptions and must be in place before the parser is built. With --frame
    // the rate counts frames: --rate 30 --frame 4 asks for 120 packets a second.
    return app.add_option("--rate", to.options->rate, "Packets per second (frames with --frame)")
        ->type_name("PPS")->check(numberWithin(kMinRate, kMaxPacketRate))
        ->capture_default_str(); }},
  {"--size", kLoopbackRun | kSendRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--size", to.options->size, "Datagram size in bytes, RTP header included")
        ->type_name("BYTES")->check(wholeNumber(kMinSize, kMaxSize))->capture_default_str(); }},
  {"--frame", kLoopbackRun | kSendRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--frame", to.options->framePackets,
                          "Packets per frame, sent in one batch at each tick of --rate")
        ->type_name("N")->check(wholeNumber(1, kMaxFramePackets)); }},
  {"--dscp", kAnyRun, [](CLI::App& app, Targets& to) {
    // DSCP is the upper six bits of the type of service or traffic class byte, hence the limit of
    // 63; 46 stands in that byte as 184. The lower two bits are the ECN field, which has its own
    // option.
    return app.add_option("--dscp", to.options->dscp,
                          "DSCP, written as type of service / traffic class")
        ->type_name("0..63")->check(wholeNumber(0, 63))->capture_default_str(); }},
  {"--ecn", kLoopbackRun | kSendRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--ecn", to.options->ecn,
                          "ECN codepoint of sent packets (1: ECT(1), 2: ECT(0), 3: CE)")
        ->type_name("0..3")->check(wholeNumber(0, 3)); }},
  {"--cos", kAnyRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--cos", to.options->cos, "Socket priority (above 6 needs root)")
        ->type_name("N")->check(wholeNumber(0, UINT32_MAX)); }},
  {"--ifname", kAnyRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--ifname", to.options->ifname, "Interface to bind to (needs root)")
        ->type_name("NAME")->check(existingInterface()); }},
  {"--sndbuf", kAnyRun, [](CLI::App& app, Targets& to) {
    // The socket option takes an int, which sets the upper limit.
    return app.add_option("--sndbuf", to.options->sndbuf, "SO_SNDBUF in bytes (0: the system's)")
        ->type_name("BYTES")->check(wholeNumber(0, INT32_MAX)); }},
  {"--rcvbuf", kAnyRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--rcvbuf", to.options->rcvbuf, "SO_RCVBUF in bytes (0: the system's)")
        ->type_name("BYTES")->check(wholeNumber(0, INT32_MAX)); }},
  {"--blocking", kAnyRun, [](CLI::App& app, Targets& to) {
    return app.add_flag("--blocking", to.options->blocking, "Keep the socket in blocking mode"); }},
  {"--gro", kReceiveRun, [](CLI::App& app, Targets& to) {
    return app.add_flag("--gro", to.options->gro,
                        "Coalesced receive (UDP_GRO): a segmented frame in one read"); }},
  {"--rtcp-interval", kSendRun | kReceiveRun, [](CLI::App& app, Targets& to) {
    // The value is a mean: with 5, a gap between reports lies between 2.5 and 7.5 seconds.
    return app.add_option("--rtcp-interval", to.options->rtcpIntervalSeconds,
                          "Mean seconds between RTCP reports (each randomised by +-50%)")
        ->type_name("SECONDS")->check(numberWithin(kMinRtcpInterval, kMaxRtcpInterval))
        ->capture_default_str(); }},
  {"--rtcp-mux", kSendRun | kReceiveRun, [](CLI::App& app, Targets& to) {
    // For RTP on port 5004, RTCP is on 5005 without this flag and on 5004 with it.
    return app.add_flag("--rtcp-mux", to.options->rtcpMux,
                        "RTCP on the RTP port (RFC 5761) instead of the port above it"); }},
  {"--no-rtcp", kSendRun | kReceiveRun, [](CLI::App& app, Targets& to) {
    // A flag bound to the field would store true, while this one has to store false, so it uses a
    // callback. The callback runs during app.parse, after this function has returned, and
    // therefore holds a copy of the pointer.
    ProbeOptions* options = to.options;
    return app.add_flag_callback("--no-rtcp", [options] { options->rtcp = false; },
                                 "Neither send nor read RTCP"); }},
  {"--no-xr", kSendRun | kReceiveRun, [](CLI::App& app, Targets& to) {
    ProbeOptions* options = to.options;
    return app.add_flag_callback("--no-xr", [options] { options->extendedReports = false; },
                                 "No RTCP extended reports (RFC 3611) sent or answered"); }},
  {"--clock-rate", kLoopbackRun | kReceiveRun | kAnalyzeRun, [](CLI::App& app, Targets& to) {
    // RTP jitter is measured in timestamp units, so the rate is needed to turn it into time: 80
    // units are 10 ms at 8000 Hz but less than 1 ms at 90000 Hz.
    return app.add_option("--clock-rate", to.options->clockRates,
                          "RTP clock rate of a payload type, for its jitter (repeatable)")
        ->type_name("PT=HZ")->check(clockRateText())->expected(1)->take_all(); }},
  {"--codec-impairment", kLoopbackRun | kReceiveRun | kAnalyzeRun,
   [](CLI::App& app, Targets& to) {
    // No delimiter is set, so the comma stays inside the value. A delimiter as on --playout-ms
    // would cut PT=IE,BPL in two before the validator saw it.
    return app.add_option("--codec-impairment", to.options->codecImpairments,
                          "E-model Ie and Bpl of a payload type's codec, for its MOS "
                          "(repeatable)")
        ->type_name("PT=IE,BPL")->check(codecImpairmentText())->expected(1)->take_all(); }},
  {"--max-streams", kLoopbackRun | kReceiveRun | kAnalyzeRun, [](CLI::App& app, Targets& to) {
    // The default depends on the run, so it is written out in the help text instead of being
    // captured from the field. Keep these words in step with the values the runs use.
    return app.add_option("--max-streams", to.options->maxStreams,
                          "SSRCs tracked one by one, the busiest kept; the rest are counted "
                          "together (default 10000, analyze 1000000)")
        ->type_name("N")->check(wholeNumber(1, kMaxStreamsLimit)); }},
  {"--playout-ms", kLoopbackRun | kReceiveRun | kAnalyzeRun, [](CLI::App& app, Targets& to) {
    // The delimiter splits the text before validation, so 20,50,100 becomes three values, each
    // checked against the range alone. The limit of 8 delays is not part of this check.
    return app.add_option("--playout-ms", to.options->playoutMs,
                          "Playout delays a jitter buffer's late packets are counted at "
                          "(up to 8; default 20,50,100,200)")
        ->type_name("MS,...")->check(wholeNumber(1, kMaxPlayoutDelayMs))->expected(1)
        ->take_all()->delimiter(','); }},
  {"--csv", kLoopbackRun | kReceiveRun | kAnalyzeRun | kCallRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--csv", to.options->csvPath, "Write one line per received packet")
        ->type_name("FILE")->check(writableFile()); }},
  {"--interval", kAnyRun | kCallRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--interval", to.options->intervalSeconds,
                          "Print a line of figures per stream every SECONDS")
        ->type_name("SECONDS")->check(numberWithin(kMinInterval, kMaxInterval)); }},
  {"--port", kAnalyzeRun, [](CLI::App& app, Targets& to) {
    // Both 5004,5006 and a repeated --port give two entries, each checked as a port number.
    return app.add_option("--port", to.options->rtpPorts,
                          "RTP port to take datagrams from or to, RTCP on the one above "
                          "(repeatable; none: every UDP datagram)")
        ->type_name("PORT")->check(wholeNumber(1, 65535))->expected(1)->take_all()
        ->delimiter(','); }},
  {"--metrics", kReceiveRun | kServeRun, [](CLI::App& app, Targets& to) {
    // The name is resolved inside the callback, so during the parse and after endpointText has
    // accepted the text. A --metrics that the run does not take is therefore looked up first and
    // refused afterwards by checkPlacement.
    ProbeOptions* options = to.options;
    return app.add_option_function<std::string>("--metrics", [options](const std::string& text) {
          // Looked up once, here: a name that stops resolving later moves nothing.
          std::string problem;
          const int family = !text.empty() && text.front() == '[' ? AF_INET6 : AF_INET;
          options->metrics = resolveEndpoint(text, family, &problem);
          // A ValidationError is a ParseError, so a failed lookup leaves through the same catch as
          // a malformed value and gives the same one-line error and exit status.
          if (!options->metrics) throw CLI::ValidationError("--metrics", inQuotes(text) + ": " + problem); },
          "Serve GET /metrics for Prometheus on ADDR:PORT (or HOST:PORT)")
        ->type_name("ADDR:PORT")->check(endpointText()); }},
  {"--metrics-linger", kReceiveRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--metrics-linger", to.options->metricsLingerSeconds,
                          "After the run, serve its final figures until scraped, "
                          "at most SECONDS")
        ->type_name("SECONDS")->check(numberWithin(kMinDurationSeconds, kMaxInterval)); }},
  {"--json", kAnyRun | kAnalyzeRun | kServeRun | kCallRun, [](CLI::App& app, Targets& to) {
    return app.add_flag("--json", to.options->json,
                        "Print the report (and interval lines) as JSON"); }},
  {"--quiet", kAnyRun | kAnalyzeRun | kServeRun | kCallRun, [](CLI::App& app, Targets& to) {
    return app.add_flag("--quiet", to.options->quiet,
                        "No line of the library's log (its warnings and errors still counted)"); }},
  {"--verbose", kAnyRun | kServeRun | kCallRun, [](CLI::App& app, Targets& to) {
    return app.add_flag("--verbose", to.options->verbose,
                        "Every line of the library's log as it comes (no status line)"); }},
  {"--log", kAnyRun | kServeRun | kCallRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--log", to.options->logPath,
                          "Write every line of the library's log to FILE")
        ->type_name("FILE")->check(writableFile()); }},
  {"--trace", kAnyRun, [](CLI::App& app, Targets& to) {
    return app.add_flag("--trace", to.options->trace,
                        "Emit the library's trace markers around each send (video category)"); }},
  {"--profile", kCallRun, [](CLI::App& app, Targets& to) {
    // IsMember compares case-sensitively, so PCMU is refused and the field can only receive one of
    // these three spellings from the command line.
    return app.add_option("--profile", to.options->profile, "Media of the call each way")
        ->check(CLI::IsMember({"pcmu", "opus", "video"}))->capture_default_str(); }},
  {"--bitrate", kCallRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--bitrate", to.options->bitrateMbps, "Mbit/s of the video profile")
        ->type_name("MBITS")->check(numberWithin(kMinVideoMbps, kMaxVideoMbps))
        ->capture_default_str(); }},
  {"--direction", kCallRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--direction", to.options->direction,
                          "Media both ways, only up to the server, or only down from it")
        ->check(CLI::IsMember({"both", "up", "down"}))->capture_default_str(); }},
  {"--key-file", kServeRun | kCallRun, [](CLI::App& app, Targets& to) {
    // The validator is wrapped in a copy so that its help description can be blanked without
    // touching CLI11's shared object. The check covers the file's existence only, not the length
    // of the secret.
    return app.add_option("--key-file", to.options->keyFile,
                          "Shared secret (one line, at least 32 characters) that signs every "
                          "control message")
        ->type_name("FILE")->check(CLI::Validator(CLI::ExistingFile).description("")); }},
  {"--max-calls", kServeRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--max-calls", to.options->maxCalls, "Calls at once; more are refused")
        ->type_name("N")->check(wholeNumber(1, kMaxCalls))->capture_default_str(); }},
  {"--max-rate", kServeRun, [](CLI::App& app, Targets& to) {
    return app.add_option("--max-rate", to.options->maxRateMbps,
                          "Mbit/s of media the server sends in all; calls beyond are capped "
                          "or refused")
        ->type_name("MBITS")->check(numberWithin(kMinMaxRate, kMaxMaxRate))
        ->capture_default_str(); }},
  {"--ipv6", kAnyRun, [](CLI::App& app, Targets& to) {
    return app.add_flag("--ipv6", to.options->ipv6,
                        "The loopback run over ::1; with send and recv, IPv6 addresses only (of a name too)"); }},
};
// clang-format on

// Where a run reads an option otherwise than the loopback run, whose words the
// program's own help shows.
struct RunHelp {
  const char* name;
  // A single bit, compared for equality in addRun: a row with two bits combined would match no
  // subcommand.
  unsigned run;
  const char* description;
};

// These texts replace the description on the subcommand's copy only; the program's own copy keeps
// the one from kOptionSpecs.
const RunHelp kRunHelps[] = {
    {"--count", kSendRun, "RTP packets to send"},
    {"--count", kReceiveRun, "RTP packets to receive, then stop"},
    // A capture has no interval lines.
    {"--json", kAnalyzeRun, "Print the report as JSON"},
};

// Gives the one bit by which a mode is tested against OptionSpec::runs. The switch has no default,
// so a compiler that warns about unhandled enumerators can point out a mode added without a bit.
unsigned runBitOf(ProbeMode mode) {
  switch (mode) {
    case ProbeMode::kSend:
      return kSendRun;
    case ProbeMode::kReceive:
      return kReceiveRun;
    case ProbeMode::kAnalyze:
      return kAnalyzeRun;
    case ProbeMode::kServe:
      return kServeRun;
    case ProbeMode::kCall:
      return kCallRun;
    case ProbeMode::kLoopback:
      break;
  }
  return kLoopbackRun;
}

// The loopback run has no subcommand to name, so messages describe it in words, as in "--gro: does
// not apply to the loopback run".
const char* runName(ProbeMode mode) {
  return mode == ProbeMode::kLoopback ? "the loopback run" : probeModeName(mode);
}

// Every option on the program itself, so that it parses before a subcommand;
// those the loopback run does not take are left out of its help.
void addAllOptions(CLI::App& app, Targets& targets) {
  for (const OptionSpec& entry : kOptionSpecs) {
    CLI::Option* option = entry.add(app, targets);
    // An empty group hides the option from the help but leaves it parseable, which is what lets
    // --gro be written before recv.
    if ((entry.runs & kLoopbackRun) == 0) option->group("");
  }
}

// Creates a subcommand with its own copies of the options its run takes. They write to the same
// targets as the program's copies, so the rest of the code need not know which copy was used.
// `run` is a single bit.
CLI::App* addRun(CLI::App& app, const char* name, const char* description, unsigned run,
                 Targets& targets) {
  CLI::App* sub = app.add_subcommand(name, description);
  // An option of another run, written after the subcommand, reaches the
  // program's own copy and is refused by name below.
  sub->fallthrough();
  for (const OptionSpec& entry : kOptionSpecs) {
    // An option skipped here is unknown to the subcommand, and that is what makes it fall through
    // to the program's copy.
    if ((entry.runs & run) == 0) continue;
    CLI::Option* option = entry.add(*sub, targets);
    for (const RunHelp& help : kRunHelps) {
      // One side is made a std::string because comparing two const char pointers with == would
      // compare addresses, not text.
      if (help.run == run && std::string(help.name) == entry.name) {
        option->description(help.description);
      }
    }
  }
  return sub;
}

// An option the run does not take, or one given both before and after the
// subcommand.
std::string checkPlacement(const CLI::App& app, const CLI::App* sub, ProbeMode mode) {
  // The table's order, not the command line's, decides which option is reported when several are
  // misplaced.
  for (const OptionSpec& entry : kOptionSpecs) {
    // Counts the program's copy only: options written before the subcommand, and those after it
    // that fell through.
    if (app.count(entry.name) == 0) continue;
    // For recv --rate 50, recv has no --rate, the program's copy takes it, and the mask of --rate
    // lacks kReceiveRun, so it is refused here.
    if ((entry.runs & runBitOf(mode)) == 0) {
      return std::string(entry.name) + ": does not apply to " + runName(mode);
    }
    // In --count 5 send --count 9 both copies write to the same field, so one value would silently
    // replace the other. The mask test above must come first: it ensures the subcommand has this
    // option, and count throws for one it does not have.
    if (sub != nullptr && sub->count(entry.name) > 0) {
      return std::string(entry.name) + ": given both before and after " + runName(mode);
    }
  }
  return std::string();
}

// CLI11 keeps messages on one line except a few; the tool promises one.
std::string oneLine(std::string text) {
  // Newlines become spaces first, so a trailing newline is then removed along with the other
  // spaces at the end: "a\nb\n" becomes "a b".
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// Registers the options, parses, settles the mode, checks placement and completes the options,
// stopping at the first problem. An empty result means the run can go ahead. After an error
// `options` may already be partly written, since CLI11 stores values as it goes, so it should not
// be used then.
std::optional<int> parseProbeArguments(int argc, const char* const* argv, ProbeOptions* options,
                                       std::ostream& out, std::ostream& err) {
  CLI::App app("Carries an RTP stream through SocketWrapper objects and reports on it.",
               "rtp-probe");
  EndpointTexts texts;
  Targets targets{options, &texts};
  app.set_version_flag("--version", versionText, "Print the versions of rtp-probe and its library");
  addAllOptions(app, targets);
  CLI::App* send = addRun(app, "send", "Send an RTP stream to --peer", kSendRun, targets);
  CLI::App* recv = addRun(app, "recv", "Receive RTP streams on --local", kReceiveRun, targets);
  CLI::App* analyze =
      addRun(app, "analyze", "Report on the RTP streams and RTCP of a pcap or pcapng capture",
             kAnalyzeRun, targets);
  // A positional of this subcommand alone. It is not in kOptionSpecs, so checkPlacement does not
  // see it; a missing one is reported by CLI11 during the parse.
  analyze->add_option("FILE", options->capturePath, "The capture file")->required();
  CLI::App* serve =
      addRun(app, "serve", "Answer calls on --local: media both ways, figures returned", kServeRun,
             targets);
  CLI::App* call = addRun(app, "call", "Call a server: media both ways, both directions reported",
                          kCallRun, targets);
  call->add_option("SERVER", options->serverText, "The server's HOST:PORT")
      ->type_name("HOST:PORT")
      ->required();
  // No subcommand means the loopback run. The upper limit of one ensures that at most one of the
  // parsed() tests below holds.
  app.require_subcommand(0, 1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // Help and version requests are thrown as subclasses of ParseError, so their handlers must
    // stand before the general one, or --help would end as a usage error. Here exit prints the
    // text to `out` and returns 0.
    return app.exit(help, out, err);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help, out, err);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version, out, err);
  } catch (const CLI::ParseError& error) {
    err << "rtp-probe: " << oneLine(error.what()) << '\n';
    // CLI11 has a different exit code for each kind of error; they are all replaced by this one.
    return kUsageExitStatus;
  }

  // Stays null for the loopback run. The mode is not set in that case either, so it keeps the
  // value `options` came in with.
  const CLI::App* chosen = nullptr;
  // The comma operator puts both assignments under the if. Splitting them into two statements
  // needs braces, or `chosen` would be set unconditionally.
  if (send->parsed()) options->mode = ProbeMode::kSend, chosen = send;
  if (recv->parsed()) options->mode = ProbeMode::kReceive, chosen = recv;
  if (analyze->parsed()) options->mode = ProbeMode::kAnalyze, chosen = analyze;
  if (serve->parsed()) options->mode = ProbeMode::kServe, chosen = serve;
  if (call->parsed()) options->mode = ProbeMode::kCall, chosen = call;
  // Needs the final mode, so it follows the lines above. It also precedes completeOptions, so that
  // a misplaced option is reported by name before its value is considered any further.
  std::string problem = checkPlacement(app, chosen, options->mode);
  // Runs only when placement is fine, which keeps the promise of a single error line.
  if (problem.empty()) problem = completeOptions(texts.local, texts.peer, options);
  if (!problem.empty()) {
    err << "rtp-probe: " << problem << '\n';
    return kUsageExitStatus;
  }
  return std::nullopt;
}

}  // namespace rtp_probe
