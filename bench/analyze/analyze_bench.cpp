// SPDX-License-Identifier: Apache-2.0
// `rtp-probe analyze` against the floor of reading a capture and against
// tshark, on captures the bench writes from a seed: 20 audio streams of 214 B
// packets, 20 video streams of mostly 1,200 B packets, and 10,000 interleaved
// audio streams, each in pcap and in pcapng. Each round runs, one after the
// other and in a rotating order: analyze through the tool's own library code
// (options, reading, statistics and the JSON report, as the tool runs them;
// the video's dynamic payload type with its clock given, else the tool reads
// the file twice to learn it), a bare pcap_next_ex loop over the same file
// (the floor: what reading the file with libpcap costs), and tshark
// -z rtp,streams when it is installed.
// Each is a child process of its own, so that the system accounts its CPU
// time and peak resident memory alone; ratios are medians of the rounds'
// own ratios. It prints a table, one line per goal, and does not fail on
// goals: a loaded machine misses goals that a quiet one holds.
//
//   analyze_bench            the full run: a million packets a capture, 5 rounds
//                            (about 2 GB of captures at a time, deleted after)
//   analyze_bench --smoke    30,000 packets a capture, 3 rounds
//   --keep DIR               write the captures into DIR and leave them there
#include "analyze/measured_run.h"
#include "analyze/seeded_capture.h"
#include "cli/argument_parser.h"
#include "cli/library_log.h"
#include "cli/probe_options.h"
#include "cli/run_analyze.h"
#include "cli/run_environment.h"
#include "cli/settings_from_options.h"
#include "report/goal_report.h"
#include "report/report_json.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quorin::bench::atLeast;
using quorin::bench::atMost;
using quorin::bench::GoalReport;
using quorin::bench::analyze::CaptureFormat;
using quorin::bench::analyze::CaptureShape;
using quorin::bench::analyze::CaptureTruth;
using quorin::bench::analyze::kCapturePort;
using quorin::bench::analyze::RunCost;
using quorin::bench::analyze::runMeasured;

constexpr const char* kAnalyzeChild = "--child-analyze";
constexpr const char* kVideoClock = "96=90000";
constexpr const char* kFloorChild = "--child-floor";
constexpr uint32_t kManyStreams = 10000;
// Reads of a capture beyond one per 64 KiB: the program's own files.
constexpr uint64_t kReadAllowance = 64;

// The read system calls of this process so far, by the kernel's account.
long long readCallsOfThisProcess() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("syscr:", 0) == 0) return strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The analyze run as rtp-probe makes it, from the same command line; prints
// its figures for the bench to check.
int runAnalyzeChild(int argc, char** argv) {
  const std::string port = std::to_string(kCapturePort);
  std::vector<const char*> words = {"rtp-probe", "analyze", argv[0],         "--port", port.c_str(),
                                    "--json",    "--quiet", "--max-streams", argv[1]};
  for (int i = 2; i < argc; ++i) words.push_back(argv[i]);
  rtp_probe::ProbeOptions options;
  std::ostringstream parserOutput;
  if (rtp_probe::parseProbeArguments(static_cast<int>(words.size()), words.data(), &options,
                                     parserOutput, parserOutput)) {
    std::cerr << parserOutput.str();
    return 2;
  }
  rtp_probe::LibraryLogSettings logSettings;
  logSettings.quiet = true;
  std::string problem;
  const std::unique_ptr<rtp_probe::LibraryLog> log =
      rtp_probe::LibraryLog::install(logSettings, &problem);
  if (!log) return 2;
  rtp_probe::StopSignal stop;
  const std::optional<rtp_probe::ProbeReport> report = rtp_probe::runAnalyze(
      rtp_probe::RunEnvironment{options, rtp_probe::socketSettingsOf(options), stop, *log});
  if (!report || !report->receive) return 2;
  std::ostringstream written;
  rtp_probe::writeReportJson(*report, 2, written);
  const std::string json = written.str();
  const rtp_probe::ReceiveSummary& receive = *report->receive;
  printf("received %llu lost %llu streams %zu untracked %llu json %zu reads %lld\n",
         static_cast<unsigned long long>(receive.received),
         static_cast<unsigned long long>(receive.lost), receive.streams.size(),
         static_cast<unsigned long long>(receive.untrackedPackets), json.size(),
         readCallsOfThisProcess());
  return 0;
}

// The floor: every record read by libpcap, nothing done with it.
int runFloorChild(const char* path) {
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = pcap_open_offline_with_tstamp_precision(path, PCAP_TSTAMP_PRECISION_NANO, error);
  if (pcap == nullptr) return 2;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  unsigned long long records = 0;
  unsigned long long bytes = 0;
  while (pcap_next_ex(pcap, &header, &data) == 1) {
    ++records;
    bytes += header->caplen + data[0];
  }
  pcap_close(pcap);
  printf("records %llu bytes %llu\n", records, bytes);
  return 0;
}

struct AnalyzeFigures {
  unsigned long long received = 0;
  unsigned long long lost = 0;
  size_t streams = 0;
  unsigned long long untracked = 0;
  long long reads = -1;
};

bool parseAnalyzeFigures(const std::string& path, AnalyzeFigures* figures) {
  std::ifstream file(path);
  std::string name;
  std::string value;
  int found = 0;
  while (file >> name >> value) {
    const unsigned long long number = strtoull(value.c_str(), nullptr, 10);
    if (name == "received") {
      figures->received = number;
    } else if (name == "lost") {
      figures->lost = number;
    } else if (name == "streams") {
      figures->streams = number;
    } else if (name == "untracked") {
      figures->untracked = number;
    } else if (name == "reads") {
      figures->reads = strtoll(value.c_str(), nullptr, 10);
    } else {
      continue;
    }
    ++found;
  }
  return found == 5;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Subject {
  std::vector<double> nsPerPacket;
  std::vector<double> peakMb;
  int failures = 0;
};

struct Measured {
  CaptureShape shape;
  CaptureFormat format = CaptureFormat::kPcap;
  std::string path;
  CaptureTruth truth;
  Subject analyze;
  Subject floor;
  Subject tshark;
  AnalyzeFigures figures;  // Of the last round.
  bool figuresExact = true;
  bool readsWithin = true;
};

const char* formatName(CaptureFormat format) {
  return format == CaptureFormat::kPcap ? "pcap" : "pcapng";
}

std::string labelOf(const Measured& m) { return m.shape.name + " (" + formatName(m.format) + ")"; }

void take(const RunCost& cost, uint64_t packets, Subject* subject) {
  if (!cost.exitedZero || packets == 0) {
    ++subject->failures;
    return;
  }
  subject->nsPerPacket.push_back(cost.cpuSeconds * 1e9 / static_cast<double>(packets));
  subject->peakMb.push_back(static_cast<double>(cost.peakRssKiB) / 1024.0);
}

void runOnce(const std::string& self, const std::string& output, bool tshark, int order,
             Measured* m) {
  const uint64_t packets = m->truth.records;
  const std::string maxStreams = std::to_string(std::max(m->shape.streams, 64u));
  for (int step = 0; step < 3; ++step) {
    switch ((step + order) % 3) {
      case 0: {
        std::vector<std::string> command = {self, kAnalyzeChild, m->path, maxStreams};
        // The video's dynamic type with its clock, as a user who knows the
        // stream gives it: without one, analyze reads the file a second time
        // with the clock its first reading measured.
        if (m->shape.video) command.insert(command.end(), {"--clock-rate", kVideoClock});
        take(runMeasured(command, output), packets, &m->analyze);
        AnalyzeFigures figures;
        if (!parseAnalyzeFigures(output, &figures)) {
          m->figuresExact = false;
          break;
        }
        m->figures = figures;
        m->figuresExact = m->figuresExact && figures.received == packets &&
                          figures.lost == m->truth.lost && figures.untracked == 0;
        m->readsWithin =
            m->readsWithin && figures.reads >= 0 &&
            static_cast<uint64_t>(figures.reads) <= m->truth.fileBytes / 65536 + kReadAllowance;
        break;
      }
      case 1:
        take(runMeasured({self, kFloorChild, m->path}, output), packets, &m->floor);
        break;
      default:
        if (!tshark) break;
        take(runMeasured({"tshark", "-r", m->path, "-q", "-z", "rtp,streams", "-d",
                          "udp.port==" + std::to_string(kCapturePort) + ",rtp"},
                         output),
             packets, &m->tshark);
        break;
    }
  }
}

std::vector<double> ratiosOf(const Subject& over, const Subject& under) {
  std::vector<double> ratios;
  const size_t n = std::min(over.nsPerPacket.size(), under.nsPerPacket.size());
  for (size_t i = 0; i < n; ++i) ratios.push_back(over.nsPerPacket[i] / under.nsPerPacket[i]);
  return ratios;
}

std::string speedText(const Subject& subject) {
  if (subject.nsPerPacket.empty()) return "-";
  const double ns = median(subject.nsPerPacket);
  char text[64];
  snprintf(text, sizeof(text), "%.0f ns (%.2f M/s)", ns, 1e3 / ns);
  return text;
}

std::string mbText(const Subject& subject) {
  if (subject.peakMb.empty()) return "-";
  char text[32];
  snprintf(text, sizeof(text), "%.1f MB",
           *std::max_element(subject.peakMb.begin(), subject.peakMb.end()));
  return text;
}

void printTable(const std::vector<Measured>& all) {
  printf("%-24s %-7s %9s  %-22s %-22s %-22s %9s %9s %10s %10s\n", "capture", "format", "records",
         "analyze CPU/packet", "floor CPU/packet", "tshark CPU/packet", "vs floor", "vs tshark",
         "analyze RSS", "tshark RSS");
  for (const Measured& m : all) {
    char vsFloor[16] = "-";
    char vsTshark[16] = "-";
    if (!m.analyze.nsPerPacket.empty() && !m.floor.nsPerPacket.empty()) {
      snprintf(vsFloor, sizeof(vsFloor), "%.2fx", median(ratiosOf(m.analyze, m.floor)));
    }
    if (!m.analyze.nsPerPacket.empty() && !m.tshark.nsPerPacket.empty()) {
      snprintf(vsTshark, sizeof(vsTshark), "%.1fx", median(ratiosOf(m.tshark, m.analyze)));
    }
    printf("%-24s %-7s %9llu  %-22s %-22s %-22s %9s %9s %10s %10s\n", m.shape.name.c_str(),
           formatName(m.format), static_cast<unsigned long long>(m.truth.records),
           speedText(m.analyze).c_str(), speedText(m.floor).c_str(), speedText(m.tshark).c_str(),
           vsFloor, vsTshark, mbText(m.analyze).c_str(), mbText(m.tshark).c_str());
  }
}

std::string loadText() {
  double load[3] = {};
  if (getloadavg(load, 3) != 3) return "load unknown";
  char text[64];
  snprintf(text, sizeof(text), "load %.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

void addGoals(const std::vector<Measured>& all, bool tshark, GoalReport& goals) {
  const Measured* few[2] = {nullptr, nullptr};  // 20 audio streams, by format.
  double peakMb = 0;
  bool exact = true;
  bool readsWithin = true;
  std::string inexact;
  const Measured* largest = nullptr;
  for (const Measured& m : all) {
    if (largest == nullptr || m.truth.fileBytes > largest->truth.fileBytes) largest = &m;
    const int format = m.format == CaptureFormat::kPcap ? 0 : 1;
    exact = exact && m.figuresExact;
    readsWithin = readsWithin && m.readsWithin;
    if (!m.figuresExact) {
      inexact += "; " + labelOf(m) + ": received " + std::to_string(m.figures.received) + " of " +
                 std::to_string(m.truth.records) + ", lost " + std::to_string(m.figures.lost) +
                 " of " + std::to_string(m.truth.lost) + ", untracked " +
                 std::to_string(m.figures.untracked);
    }
    if (m.shape.streams == kManyStreams) continue;
    if (!m.shape.video) few[format] = &m;
    for (double mb : m.analyze.peakMb) peakMb = std::max(peakMb, mb);
    char details[96];
    snprintf(details, sizeof(details), "analyze %s, floor %s", speedText(m.analyze).c_str(),
             speedText(m.floor).c_str());
    goals.addRatio("analyze CPU/packet against the bare pcap_next_ex loop, " + labelOf(m),
                   median(ratiosOf(m.analyze, m.floor)), atMost(2.0), details);
    const std::string tsharkGoal = "analyze speed against tshark -z rtp,streams, " + labelOf(m);
    if (!tshark) {
      goals.addUnmeasured(tsharkGoal, "tshark absent");
    } else {
      snprintf(details, sizeof(details), "tshark %s", speedText(m.tshark).c_str());
      goals.addRatio(tsharkGoal, median(ratiosOf(m.tshark, m.analyze)), atLeast(10.0), details);
    }
  }
  for (const Measured& m : all) {
    if (m.shape.streams != kManyStreams) continue;
    const Measured* base = few[m.format == CaptureFormat::kPcap ? 0 : 1];
    if (base == nullptr) continue;
    const std::string details = "tracked " + std::to_string(m.figures.streams) + " of " +
                                std::to_string(kManyStreams) + " streams, " +
                                std::to_string(m.figures.untracked) + " packets untracked";
    goals.addRatio("analyze CPU/packet at 10000 interleaved streams against 20 (214 B, " +
                       std::string(formatName(m.format)) + ")",
                   median(ratiosOf(m.analyze, base->analyze)), atMost(1.5), details);
  }
  goals.addFigure("analyze peak RSS for 20 streams, any capture", peakMb, "MB", atMost(16.0));
  goals.addCheck("analyze figures equal the capture's truth (received, lost, none untracked)",
                 exact, exact ? "every capture" : inexact.substr(2));
  goals.addCheck("analyze read system calls at most file size / 64 KiB + 64", readsWithin,
                 largest == nullptr ? "no run"
                                    : std::to_string(largest->figures.reads) + " reads of " +
                                          std::to_string(largest->truth.fileBytes >> 20) +
                                          " MiB, " + labelOf(*largest));
}

struct BenchOptions {
  bool smoke = false;
  std::string keepDir;
};

bool parseOptions(int argc, char** argv, BenchOptions* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      options->smoke = true;
    } else if (arg == "--keep" && i + 1 < argc) {
      options->keepDir = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--smoke] [--keep DIR]\n", argv[0]);
      return false;
    }
  }
  return true;
}

int runBench(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], kAnalyzeChild) == 0) return runAnalyzeChild(argc - 2, argv + 2);
  if (argc == 3 && strcmp(argv[1], kFloorChild) == 0) return runFloorChild(argv[2]);
  BenchOptions options;
  if (!parseOptions(argc, argv, &options)) return 2;
  const uint64_t packets = options.smoke ? 30000 : 1000000;
  const int rounds = options.smoke ? 3 : 5;
  const bool tshark = system("command -v tshark >/dev/null 2>&1") == 0;

  std::string dir = options.keepDir;
  if (dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/analyze-bench-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      perror("mkdtemp");
      return 1;
    }
    dir = pattern;
  }
  const std::string self = "/proc/self/exe";
  const std::string output = dir + "/child-output";
  const CaptureShape shapes[] = {{"20 streams x 214 B", 20, packets, false},
                                 {"20 streams x 1200 B", 20, packets, true},
                                 {"10000 streams x 214 B", kManyStreams, packets, false}};
  const std::string loadBefore = loadText();
  std::vector<Measured> all;
  for (CaptureFormat format : {CaptureFormat::kPcap, CaptureFormat::kPcapng}) {
    std::vector<Measured> batch;
    for (const CaptureShape& shape : shapes) {
      Measured m;
      m.shape = shape;
      m.format = format;
      m.path = dir + "/" + std::to_string(shape.streams) + (shape.video ? "-video." : "-audio.") +
               formatName(format);
      fprintf(stderr, "writing %s ...\n", m.path.c_str());
      std::string problem;
      if (!quorin::bench::analyze::writeSeededCapture(m.path, shape, format, 0x5eed, &m.truth,
                                                      &problem)) {
        fprintf(stderr, "analyze_bench: %s\n", problem.c_str());
        return 1;
      }
      batch.push_back(m);
    }
    for (int round = 0; round < rounds; ++round) {
      fprintf(stderr, "%s round %d of %d ...\n", formatName(format), round + 1, rounds);
      for (Measured& m : batch)
        runOnce(self, output, tshark && m.shape.streams != kManyStreams, round, &m);
    }
    for (Measured& m : batch) {
      if (options.keepDir.empty()) unlink(m.path.c_str());
      all.push_back(m);
    }
  }
  unlink(output.c_str());
  if (options.keepDir.empty()) rmdir(dir.c_str());

  printTable(all);
  printf("\n");
  GoalReport goals;
  addGoals(all, tshark, goals);
  goals.addNote(
      "CPU is each child's user + system time, from the system's account of it; "
      "packets/s are packets per CPU second. Medians of " +
      std::to_string(rounds) + " rounds; ratios are medians of each round's ratio.");
  goals.addNote(
      std::string("the video streams' dynamic type 96 is given its clock (--clock-rate ") +
      kVideoClock +
      "): without one, analyze reads the file twice, the second time with the clock "
      "the first measured");
  goals.addNote("machine " + loadBefore + " before, " + loadText() + " after");
  goals.print();
  return 0;
}

}  // namespace

// The JSON report and the strings of the table may throw (a report the
// library cannot write, no memory): the run then fails with the reason.
int main(int argc, char** argv) {
  try {
    return runBench(argc, argv);
  } catch (const std::exception& error) {
    fprintf(stderr, "analyze_bench: %s\n", error.what());
  } catch (...) {
    fprintf(stderr, "analyze_bench: failed\n");
  }
  return 1;
}
