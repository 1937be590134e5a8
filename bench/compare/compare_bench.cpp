// SPDX-License-Identifier: Apache-2.0
// Side-by-side comparison of the wrapper's receive and send paths with the
// floor (plain system-call loops) and with peer UDP layers, in one run:
// measurements interleaved, medians with min and max over repetitions, ratios
// against the floor, and one line per goal saying whether it holds.
//
//   compare_bench            the full run (a few minutes)
//   compare_bench --quick    a short run with fewer and smaller samples
//   compare_bench --smoke    seconds: shows that every part still runs and
//                            prints its rows, not whether a goal holds
//   compare_bench --bursts   only the bursts (for instance in a sanitizer build)

#include "compare/figure_table.h"
#include "compare/measure/spread.h"
#include "compare/receivers/receiver_factory.h"
#include "compare/scenarios/bursts.h"
#include "compare/scenarios/latency.h"
#include "compare/scenarios/receive.h"
#include "compare/scenarios/receive_memory.h"
#include "compare/scenarios/scale.h"
#include "compare/scenarios/send.h"
#include "compare/scenarios/stop.h"
#include "report/goal_report.h"

#include <android/log.h>
#include <quorin/log_sink.h>

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace quorin::bench::compare;
using quorin::bench::atLeast;
using quorin::bench::atMost;
using quorin::bench::GoalReport;

// Runs plain system-call loops, the wrapper and peer libraries through one scenario after another
// and judges the wrapper by ratios against the others. main picks a Config from the options,
// quiets the log, raises the descriptor limit and hands the Config to Bench. The run methods of
// Bench collect figures in vectors, then turn them into table rows and goals. No figure reaches
// standard output until all the chosen parts have finished, when print writes the table and then
// the goals; progress goes to standard error. Where repetitions are compared pairwise, values at
// the same index must come from the same repetition.
struct Config {
  int repetitions;
  ReceiveTiming receive;
  int sendCount;
  int stopSamples;
  int latencyRuns;
  size_t latencyCount;
  int scaleObjects;
  size_t scaleRounds;
  int scaleRuns;
  size_t burstCount;
  size_t memoryObjects;
};

// Config has no default values of its own, so a new field must be set here and in smokeConfig;
// quickConfig inherits it from here.
Config fullConfig() {
  Config config;
  config.repetitions = 9;
  config.receive = ReceiveTiming{50000000, 300000000, 3, 40000};
  config.sendCount = 100000;
  config.stopSamples = 400;
  config.latencyRuns = 20;
  config.latencyCount = 3000;
  config.scaleObjects = 256;
  config.scaleRounds = 3000;
  config.scaleRuns = 3;
  config.burstCount = 40;
  config.memoryObjects = 64;
  return config;
}

// Starts from the full run and overrides part of it. The number of scale objects (256) and of
// memory objects (64) stay as in the full run, so the row labels and goal texts that contain these
// counts read the same in both.
Config quickConfig() {
  Config config = fullConfig();
  config.repetitions = 5;
  config.receive = ReceiveTiming{30000000, 100000000, 1, 40000};
  config.sendCount = 20000;
  config.stopSamples = 100;
  config.latencyRuns = 10;
  config.latencyCount = 1000;
  config.scaleRounds = 1000;
  config.scaleRuns = 1;
  config.burstCount = 15;
  return config;
}

// Every part with the least that still gives each row a figure: the
// latency runs keep more datagrams than the warm-up they skip, the scale
// part a handful of objects.
Config smokeConfig() {
  // Built from nothing rather than from fullConfig, so a field left out here would hold an
  // indeterminate value instead of the full run's.
  Config config;
  config.repetitions = 2;
  config.receive = ReceiveTiming{5000000, 20000000, 1, 2000};
  config.sendCount = 2000;
  config.stopSamples = 10;
  config.latencyRuns = 2;
  config.latencyCount = 200;
  config.scaleObjects = 16;
  config.scaleRounds = 50;
  config.scaleRuns = 1;
  config.burstCount = 3;
  config.memoryObjects = 4;
  return config;
}

// The receive and latency parts run once per size and the send part loops over the sizes itself,
// so another entry lengthens all three and adds a set of goals to each.
const std::vector<size_t> kSizes = {64, 1200};
// The order here is the order of the table rows. The plain receive has to stay in the list,
// because addSeriesOf looks it up as the floor, and so do the wrapper, its variant with receive
// information and both peers, which the reports after a live flood look up by kind.
const std::vector<ReceiverKind> kAllReceivers = {
    ReceiverKind::kPlainRecv,           ReceiverKind::kRecvmmsg, ReceiverKind::kSocketWrapper,
    ReceiverKind::kSocketWrapperRxInfo, ReceiverKind::kLibuv,    ReceiverKind::kAsio};
// With a queue waiting, also the batch floor of each of the wrapper's reads.
const std::vector<ReceiverKind> kQueueReceivers = {ReceiverKind::kPlainRecv,
                                                   ReceiverKind::kRecvmmsg,
                                                   ReceiverKind::kRecvmmsg8,
                                                   ReceiverKind::kRecvmmsg8Info,
                                                   ReceiverKind::kRecvmmsg8Source,
                                                   ReceiverKind::kSocketWrapper,
                                                   ReceiverKind::kSocketWrapperRxInfo,
                                                   ReceiverKind::kSocketWrapperSource,
                                                   ReceiverKind::kLibuv,
                                                   ReceiverKind::kAsio};
// Frames sent segmented, queued: the floor finds them cut into datagrams.
const std::vector<ReceiverKind> kFrameReceivers = {
    ReceiverKind::kPlainRecv, ReceiverKind::kRecvmmsg8, ReceiverKind::kSocketWrapper,
    ReceiverKind::kSocketWrapperGro};
// Bursts from a sender of one datagram per send, and from one that segments.
const std::vector<ReceiverKind> kPerPacketBurstReceivers = {
    ReceiverKind::kPlainRecv, ReceiverKind::kRecvmmsg8, ReceiverKind::kSocketWrapper};
// The variant with coalesced receive must stay in this list: reportBursts takes it as its subject
// for the segmented pattern and looks up its figures with at().
const std::vector<ReceiverKind> kSegmentedBurstReceivers = {
    ReceiverKind::kPlainRecv, ReceiverKind::kRecvmmsg8, ReceiverKind::kSocketWrapper,
    ReceiverKind::kSocketWrapperGro};
// The row labels spell out this rate and the two intervals below by hand ("10k/s", "x 1000/s", "/
// 33 ms"), so a change to a constant needs the same change in its label.
constexpr int64_t kLatencyIntervalNs = 100000;  // 10,000 datagrams per second
constexpr int64_t kScaleIntervalNs = 1000000;   // 1,000 datagrams per second each
// A video frame of 30 packets every 33 ms (30 frames per second).
constexpr size_t kBurstLength = 30;
// A burst carries 30 x 1200 = 36,000 bytes, which is within the 64 KiB that a single UDP packet
// can hold, so a segmenting sender can pass a whole burst to the kernel in one send.
constexpr size_t kBurstSize = 1200;
constexpr int64_t kBurstIntervalNs = 33000000;

// Takes the place of the library's own log output once main has installed it. It ignores all its
// arguments, so the null context registered with it is never read.
void discardLogLine(void*, int, const char*, const char*) {}

std::string sizeLabel(size_t size) { return std::to_string(size) + " B"; }

// Takes the first processor's entry only. In "model name\t: X" the colon is at index 11, and
// adding 2 skips it and the space after it, so the result starts at X. Kernels whose cpuinfo has
// no such line give "unknown".
std::string cpuModel() {
  std::ifstream file("/proc/cpuinfo");
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, 10, "model name") == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

// Printed before any measurement, so that saved output states the machine, time and options its
// figures belong to. The time is taken with gmtime, which is what makes the fixed "UTC" in the
// format true.
void printMachine(int argc, char** argv) {
  char date[64];
  const time_t now = time(nullptr);
  strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S UTC", gmtime(&now));
  struct utsname system;
  uname(&system);
  std::string command;
  // The empty string for index 0 keeps a space from appearing before the program name.
  for (int i = 0; i < argc; ++i) command += std::string(i ? " " : "") + argv[i];
  printf("machine: %ld cpus, %s, kernel %s\n", sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str(),
         system.release);
  printf("date: %s\ncommand: %s\n", date, command.c_str());
  printf("\n");
}

// Many sockets and pipes at once in the scale part.
void raiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Raising the soft limit as far as the hard limit needs no privilege. A failure is ignored, and
  // the run goes on with the limit it already had.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Each repetition starts with another receiver, so that none always runs
// right after the same neighbour.
template <typename Visit>
void forEachRotated(const std::vector<ReceiverKind>& kinds, int repetition, Visit visit) {
  // With receivers A, B, C, repetition 0 visits A B C, repetition 1 visits B C A and repetition 2
  // visits C A B. Each kind is still visited exactly once per call, which keeps the callers'
  // series equally long. An empty list never reaches the modulo, because the loop body does not
  // run.
  for (size_t i = 0; i < kinds.size(); ++i) {
    visit(kinds[(i + static_cast<size_t>(repetition)) % kinds.size()]);
  }
}

// Takes each median on its own, so the two series need not match index by index or in length.
// runStop uses it for its single samples, which are not grouped by repetition.
double ratioOfMedians(const std::vector<double>& values, const std::vector<double>& floor) {
  return spreadOf(values).median / spreadOf(floor).median;
}

// Runs were interleaved pairwise, so the ratio of each pair cancels drift
// common to both; the median of those ratios is what the goals use.
double medianPairRatio(const std::vector<double>& values, const std::vector<double>& floor) {
  std::vector<double> ratios;
  // Values beyond the shorter series are left out.
  for (size_t i = 0; i < values.size() && i < floor.size(); ++i) {
    // A floor of zero cannot be divided by, so its pair is dropped. If no pair remains the result
    // is 0, not kNoRatio.
    if (floor[i] > 0) ratios.push_back(values[i] / floor[i]);
  }
  return ratios.empty() ? 0 : spreadOf(ratios).median;
}

using Series = std::map<ReceiverKind, std::vector<double>>;

// The live series are keyed by the kinds in kAllReceivers and the queued ones by those in
// kQueueReceivers. Looking up a kind that was not measured, such as a batch floor in a live
// series, throws from at().
struct ReceiveSeries {
  Series frameCpu;
  Series liveRate;
  Series liveShare;
  Series liveCpu;
  Series liveSleeps;
  Series liveDropped;
  Series queuedCpu;
  Series queuedRate;
};

// Holds the table and the goals that all parts append to, so the order of the calls in run is the
// order of the output. The Config is copied and constant, which keeps every part on the same
// settings.
class Bench {
 public:
  explicit Bench(const Config& config) : mConfig(config), mReceivers(kAllReceivers) {}

  // The parts run one after another, never at the same time, so that none takes CPU time from
  // another while it is measured.
  void run() {
    for (size_t size : kSizes) runReceive(size);
    runFrames();
    runSend();
    runStop();
    for (size_t size : kSizes) runLatency(size);
    runScale();
    runBursts();
    runMemory();
    print();
  }

  // Shares runBursts and print with the full run, so the burst rows and goals have the same form
  // in both.
  void runBurstsOnly() {
    runBursts();
    print();
  }

 private:
  void print() const {
    mTable.print();
    printf("\n");
    mGoals.print();
  }
  void runReceive(size_t size);
  void reportReceive(size_t size, const ReceiveSeries& series);
  void reportPeerGoal(size_t size, const Series& cpu);
  void reportPeerNote(size_t size, const Series& cpu);
  void reportRxInfo(size_t size, const ReceiveSeries& series);
  void reportBatchFloor(size_t size, const Series& cpu);
  void runSend();
  void runStop();
  void runLatency(size_t size);
  void runScale();
  void runFrames();
  void runBursts();
  void runBurstPattern(bool segmented, const std::vector<ReceiverKind>& kinds);
  void reportBursts(const std::string& measure, bool segmented,
                    const std::vector<ReceiverKind>& kinds, const Series& syscalls,
                    const Series& receives, const Series& waits, const Series& cpu,
                    const std::string& uncounted);
  void runMemory();

  // A series of counts rather than costs (`withRatio` false) shows no ratio.
  void addSeries(const std::string& measure, const std::string& unit, const Series& series,
                 bool withRatio = true) {
    // Fits only series that were measured for all of mReceivers. Series of another set of kinds go
    // to addSeriesOf with their own list.
    addSeriesOf(mReceivers, measure, unit, series, withRatio);
  }
  void addSeriesOf(const std::vector<ReceiverKind>& kinds, const std::string& measure,
                   const std::string& unit, const Series& series, bool withRatio = true) {
    // The floor is looked up even when no ratio is wanted, so each series passed in must contain
    // the plain receive; at() throws otherwise.
    const std::vector<double>& floor = series.at(ReceiverKind::kPlainRecv);
    for (ReceiverKind kind : kinds) {
      const std::vector<double>& values = series.at(kind);
      const bool isFloor = kind == ReceiverKind::kPlainRecv;
      // The floor's own row would show 1.00x, so it gets the no-ratio mark instead. Counts such as
      // drops can be zero for the floor, which leaves nothing to divide by.
      const double ratio = isFloor || !withRatio ? kNoRatio : medianPairRatio(values, floor);
      mTable.addRow(measure, receiverName(kind), unit, spreadOf(values), ratio);
    }
  }

  const Config mConfig;
  const std::vector<ReceiverKind> mReceivers;
  FigureTable mTable;
  GoalReport mGoals;
};

void Bench::runReceive(size_t size) {
  fprintf(stderr, "receive, %zu B ...\n", size);
  ReceiveSeries series;
  // Each repetition takes all receivers through the live flood first and then all queue receivers
  // through the drain. A slow change in the machine's speed thus touches a repetition of every
  // receiver rather than all repetitions of one.
  for (int repetition = 0; repetition < mConfig.repetitions; ++repetition) {
    forEachRotated(mReceivers, repetition, [&](ReceiverKind kind) {
      const LiveFlood live = measureLiveFlood(kind, size, mConfig.receive);
      series.liveRate[kind].push_back(live.window.datagramsPerSecond());
      series.liveCpu[kind].push_back(live.window.cpuNsPerDatagram());
      series.liveSleeps[kind].push_back(live.window.sleepsPerDatagram());
      series.liveShare[kind].push_back(live.deliveredShare());
      // The count is stored as a double so that it fits the same Series type as the costs.
      series.liveDropped[kind].push_back(static_cast<double>(live.dropped));
    });
    forEachRotated(kQueueReceivers, repetition, [&](ReceiverKind kind) {
      const Stretch queued = measureQueueDrain(kind, size, mConfig.receive);
      series.queuedCpu[kind].push_back(queued.cpuNsPerDatagram());
      series.queuedRate[kind].push_back(queued.datagramsPerSecond());
    });
  }
  reportReceive(size, series);
}

// Adds the rows for one datagram size and then its goals. The CPU goals use the queued series,
// while the throughput goal uses the live one, because a drained queue does not show whether a
// receiver keeps up with a sender.
void Bench::reportReceive(size_t size, const ReceiveSeries& series) {
  const std::string label = sizeLabel(size);
  addSeries("live flood " + label, "dgram/s", series.liveRate);
  addSeries("live flood " + label, "CPU ns/dg", series.liveCpu);
  addSeries("live flood " + label, "sleeps/dg", series.liveSleeps, false);
  addSeries("live flood " + label, "dropped", series.liveDropped, false);
  addSeriesOf(kQueueReceivers, "queue waiting " + label, "CPU ns/dg", series.queuedCpu);
  addSeriesOf(kQueueReceivers, "queue waiting " + label, "dgram/s", series.queuedRate);
  mTable.addSeparator();

  const auto& floorCpu = series.queuedCpu.at(ReceiverKind::kPlainRecv);
  // Holds the wrapper to the cost of one plain receive per datagram or less: 900 ns against 1000
  // ns gives 0.90x and meets the limit of 1.0.
  const double cpuRatio =
      medianPairRatio(series.queuedCpu.at(ReceiverKind::kSocketWrapper), floorCpu);
  mGoals.addRatio("receive CPU/datagram with a queue waiting against plain recv (" + label + ")",
                  cpuRatio, atMost(1.0));
  reportBatchFloor(size, series.queuedCpu);
  // One sender cannot outrun any of the receivers: each takes the whole
  // flood, whose rate is the sender's (waking a receiver that sleeps is part
  // of its cost). The goal asks for the share taken; the rate is shown.
  const double shareRatio = medianPairRatio(series.liveShare.at(ReceiverKind::kSocketWrapper),
                                            series.liveShare.at(ReceiverKind::kPlainRecv));
  // Only text in the goal's line, not part of the verdict. A sender that happened to be slower in
  // the wrapper's runs would lower this ratio without a single datagram being lost.
  const double rateRatio = medianPairRatio(series.liveRate.at(ReceiverKind::kSocketWrapper),
                                           series.liveRate.at(ReceiverKind::kPlainRecv));
  mGoals.addRatio("receive throughput under a live flood against plain recv (" + label +
                      "), share of the flood taken",
                  shareRatio, atLeast(0.95),
                  "datagrams/s " + ratioText(rateRatio) + ", at the pace of its one sender");
  reportPeerGoal(size, series.queuedCpu);
  reportPeerNote(size, series.liveCpu);
  reportRxInfo(size, series);
}

// The kernel's control messages alone cost 1.2-1.4x a plain receive, so
// that is what asking for every receive information may cost.
void Bench::reportRxInfo(size_t size, const ReceiveSeries& series) {
  const std::string label = sizeLabel(size);
  // Compared with the plain receive, which asks for no information, so the limit of 1.4 covers
  // both the kernel's control messages and the wrapper's handling of them.
  const double queued = medianPairRatio(series.queuedCpu.at(ReceiverKind::kSocketWrapperRxInfo),
                                        series.queuedCpu.at(ReceiverKind::kPlainRecv));
  mGoals.addRatio(
      "receive CPU/datagram with all receive information against plain recv (" + label + ")",
      queued, atMost(1.4));
  // The divisor here is the wrapper itself, not the plain receive, so the figure isolates what
  // asking for the information adds: 1.10x means a tenth more CPU per datagram.
  const double live = medianPairRatio(series.liveCpu.at(ReceiverKind::kSocketWrapperRxInfo),
                                      series.liveCpu.at(ReceiverKind::kSocketWrapper));
  mGoals.addNote("live flood " + label + ", all receive information: CPU/datagram " +
                 ratioText(live) + " of SocketWrapper without it");
}

// Against the bare loop of the same reads, with the same control messages
// and address: what the library adds to recvmmsg itself.
void Bench::reportBatchFloor(size_t size, const Series& cpu) {
  const std::string label = " (queue waiting, " + sizeLabel(size) + ")";
  // Each wrapper variant is matched with the bare loop that asks the kernel for the same things,
  // so the ratio leaves out the cost of the control messages and the address. Both kinds of a pair
  // have to be in kQueueReceivers, or the lookup below throws.
  const struct {
    ReceiverKind wrapper;
    ReceiverKind floor;
    const char* what;
    double limit;
  } kPairs[] = {
      {ReceiverKind::kSocketWrapper, ReceiverKind::kRecvmmsg8,
       "receive CPU/datagram, information off, against a bare recvmmsg x12 loop", 1.1},
      {ReceiverKind::kSocketWrapperRxInfo, ReceiverKind::kRecvmmsg8Info,
       "receive CPU/datagram with arrival time and TOS against a bare recvmmsg x12 loop with the "
       "same control messages",
       1.15},
      {ReceiverKind::kSocketWrapperSource, ReceiverKind::kRecvmmsg8Source,
       "receive CPU/datagram with arrival time, TOS and source against a bare recvmmsg x12 loop "
       "with the same control messages and address",
       1.25},
  };
  for (const auto& pair : kPairs) {
    mGoals.addRatio(pair.what + label, medianPairRatio(cpu.at(pair.wrapper), cpu.at(pair.floor)),
                    atMost(pair.limit));
  }
}

// The CPU goals compare receivers that all find datagrams waiting, as the
// floor goal does: a live flood from one sender mostly measures how each
// receiver sleeps and wakes between datagrams, which is shown as a note.
void Bench::reportPeerGoal(size_t size, const Series& cpu) {
  // The peer is the divisor: 800 ns against a peer's 1000 ns is 0.80x and meets the limit of 0.85,
  // while 900 ns is 0.90x and misses it although it is still cheaper.
  const std::vector<double>& wrapper = cpu.at(ReceiverKind::kSocketWrapper);
  for (ReceiverKind peer : {ReceiverKind::kLibuv, ReceiverKind::kAsio}) {
    const std::string goal = std::string("receive CPU/datagram against ") + receiverName(peer) +
                             ", 15% below it or more (queue waiting, " + sizeLabel(size) + ")";
    mGoals.addRatio(goal, medianPairRatio(wrapper, cpu.at(peer)), atMost(0.85));
  }
}

// Gets the live series where reportPeerGoal gets the queued one. Both peers go into one line, as a
// note without a limit, so these ratios cannot fail the run.
void Bench::reportPeerNote(size_t size, const Series& cpu) {
  std::string note = "live flood " + sizeLabel(size) + ", SocketWrapper CPU/datagram:";
  for (ReceiverKind peer : {ReceiverKind::kLibuv, ReceiverKind::kAsio}) {
    note += " " + ratioText(medianPairRatio(cpu.at(ReceiverKind::kSocketWrapper), cpu.at(peer))) +
            " of " + receiverName(peer);
  }
  mGoals.addNote(note);
}

void Bench::runSend() {
  fprintf(stderr, "send ...\n");
  // One object serves all sizes and repetitions, so whatever it sets up is set up once and not
  // within each sample.
  SendComparison comparison;
  for (size_t size : kSizes) {
    std::vector<double> raw, wrapper, traced;
    for (int repetition = 0; repetition < mConfig.repetitions; ++repetition) {
      // One call returns all three costs, so equal indexes in the three vectors come from the same
      // repetition, as medianPairRatio needs.
      const SendCosts costs = comparison.measure(size, mConfig.sendCount, repetition);
      raw.push_back(costs.raw);
      wrapper.push_back(costs.wrapper);
      traced.push_back(costs.wrapperTraced);
    }
    const std::string measure = "send " + sizeLabel(size);
    // Both ratios have the raw send as their floor. With 1000 ns raw, 1040 ns for the wrapper and
    // 1250 ns with tracing they are 1.04x and 1.25x, within the limits of 1.05 and 1.3.
    const double offRatio = medianPairRatio(wrapper, raw);
    const double onRatio = medianPairRatio(traced, raw);
    mTable.addRow(measure, "raw send", "CPU ns/dg", spreadOf(raw), kNoRatio);
    mTable.addRow(measure, "writeSock", "CPU ns/dg", spreadOf(wrapper), offRatio);
    mTable.addRow(measure, "writeSock+trace", "CPU ns/dg", spreadOf(traced), onRatio);
    mGoals.addRatio("send against raw send, tracing off (" + sizeLabel(size) + ")", offRatio,
                    atMost(1.05));
    mGoals.addRatio("send against raw send, tracing on (" + sizeLabel(size) + ")", onRatio,
                    atMost(1.3));
  }
  mTable.addSeparator();
}

void Bench::runStop() {
  fprintf(stderr, "stop ...\n");
  const StopSamples samples = measureStops(mConfig.stopSamples);
  // With the full run's 400 samples about four lie above this percentile; with the 10 of a smoke
  // run it rests on the slowest stops alone and says little.
  const double bareP99 = percentileOf(samples.bareNs, 0.99);
  const double wrapperP99 = percentileOf(samples.wrapperNs, 0.99);
  const auto asSpread = [](const std::vector<double>& values) {
    Spread spread = spreadOf(values);
    return spread;
  };
  mTable.addRow("stop (all samples)", "flag+byte+join", "ns", asSpread(samples.bareNs), kNoRatio);
  mTable.addRow("stop (all samples)", "SocketWrapper", "ns", asSpread(samples.wrapperNs),
                ratioOfMedians(samples.wrapperNs, samples.bareNs));
  // A percentile over all samples is a single figure, so it fills median, min and max alike and
  // the row shows no spread.
  mTable.addRow("stop p99", "flag+byte+join", "ns", Spread{bareP99, bareP99, bareP99}, kNoRatio);
  mTable.addRow("stop p99", "SocketWrapper", "ns", Spread{wrapperP99, wrapperP99, wrapperP99},
                wrapperP99 / bareP99);
  mTable.addSeparator();
  // The goal is set on the slow end, because an occasional slow stop would not show in the median.
  mGoals.addRatio("stop p99 against flag+byte+join", wrapperP99 / bareP99, atMost(2));
}

void Bench::runLatency(size_t size) {
  fprintf(stderr, "latency, %zu B ...\n", size);
  std::vector<double> plainP50, plainP99, wrapperP50, wrapperP99;
  // Each run yields its own percentiles, and the goals use the median over the runs of their
  // ratios. One disturbed run therefore spoils one ratio of 20 instead of shifting a percentile
  // taken over all datagrams together.
  for (int run = 0; run < mConfig.latencyRuns; ++run) {
    const std::vector<ReceiverKind> pair = {ReceiverKind::kPlainRecv, ReceiverKind::kSocketWrapper};
    // Even runs start with the plain receive and odd runs with the wrapper. Both add one value per
    // run, so index i is the same run in all four vectors whichever came first.
    forEachRotated(pair, run, [&](ReceiverKind kind) {
      const LatencyRun result =
          measureLatency(kind, mConfig.latencyCount, size, kLatencyIntervalNs);
      const bool plain = kind == ReceiverKind::kPlainRecv;
      (plain ? plainP50 : wrapperP50).push_back(result.p50Ns);
      (plain ? plainP99 : wrapperP99).push_back(result.p99Ns);
    });
  }
  const std::string measure = "latency 10k/s " + sizeLabel(size);
  const double p50Ratio = medianPairRatio(wrapperP50, plainP50);
  const double p99Ratio = medianPairRatio(wrapperP99, plainP99);
  mTable.addRow(measure + " p50", "plain recv", "ns", spreadOf(plainP50), kNoRatio);
  mTable.addRow(measure + " p50", "SocketWrapper", "ns", spreadOf(wrapperP50), p50Ratio);
  mTable.addRow(measure + " p99", "plain recv", "ns", spreadOf(plainP99), kNoRatio);
  mTable.addRow(measure + " p99", "SocketWrapper", "ns", spreadOf(wrapperP99), p99Ratio);
  mTable.addSeparator();
  mGoals.addRatio("latency p50 against plain recv (" + sizeLabel(size) + ")", p50Ratio,
                  atMost(1.2));
  mGoals.addRatio("latency p99 against plain recv (" + sizeLabel(size) + ")", p99Ratio,
                  atMost(1.5));
}

void Bench::runScale() {
  fprintf(stderr, "scale ...\n");
  constexpr size_t kScaleSize = 200;
  // The rows below rely on this order: pair[0] is the floor and pair[1] the wrapper.
  const std::vector<ReceiverKind> pair = {ReceiverKind::kPlainRecv, ReceiverKind::kSocketWrapper};
  Series receiverCpu, processCpu, lost;
  ScaleRun wrapperTotal;
  for (int run = 0; run < mConfig.scaleRuns; ++run) {
    forEachRotated(pair, run, [&](ReceiverKind kind) {
      const ScaleRun result = measureScale(kind, mConfig.scaleObjects, mConfig.scaleRounds,
                                           kScaleSize, kScaleIntervalNs);
      receiverCpu[kind].push_back(result.receiverCpuNsPerDatagram);
      processCpu[kind].push_back(result.processCpuMs);
      // Lost datagrams are kept per run for the table; the check further down uses the sums over
      // all runs instead.
      lost[kind].push_back(static_cast<double>(result.sent - result.delivered));
      // Only the wrapper has to lose nothing, so the plain loops' counts stay out of the totals.
      if (kind != ReceiverKind::kSocketWrapper) return;
      wrapperTotal.sent += result.sent;
      wrapperTotal.delivered += result.delivered;
      wrapperTotal.kernelDrops += result.kernelDrops;
      wrapperTotal.dropsUnknown += result.dropsUnknown;
    });
  }
  const std::string measure = std::to_string(mConfig.scaleObjects) + " x 1000/s";
  const auto& plain = receiverCpu.at(ReceiverKind::kPlainRecv);
  const auto& wrapper = receiverCpu.at(ReceiverKind::kSocketWrapper);
  const double ratio = medianPairRatio(wrapper, plain);
  // Losses carry no ratio, since a floor that lost nothing gives no pair to divide by.
  mTable.addRow(measure + " lost", "plain recv", "dgrams", spreadOf(lost.at(pair[0])), kNoRatio);
  mTable.addRow(measure + " lost", "SocketWrapper", "dgrams", spreadOf(lost.at(pair[1])), kNoRatio);
  mTable.addRow(measure + " process CPU", "plain recv", "ms", spreadOf(processCpu.at(pair[0])),
                kNoRatio);
  mTable.addRow(measure + " process CPU", "SocketWrapper", "ms", spreadOf(processCpu.at(pair[1])),
                medianPairRatio(processCpu.at(pair[1]), processCpu.at(pair[0])));
  mTable.addRow(measure + " rx threads' CPU", "plain recv", "ns/dg", spreadOf(plain), kNoRatio);
  mTable.addRow(measure + " rx threads' CPU", "SocketWrapper", "ns/dg", spreadOf(wrapper), ratio);
  // Delivery and the kernel's drop counters must both be clear, and the last condition keeps runs
  // that sent nothing from passing as 0 of 0. Sockets whose counter was not read do not decide the
  // check; their number is in its text.
  const bool lostNothing = wrapperTotal.delivered == wrapperTotal.sent &&
                           wrapperTotal.kernelDrops == 0 && wrapperTotal.sent > 0;
  mGoals.addCheck(measure + " SocketWrapper objects lose nothing", lostNothing,
                  std::to_string(wrapperTotal.delivered) + " of " +
                      std::to_string(wrapperTotal.sent) + " delivered over " +
                      std::to_string(mConfig.scaleRuns) + " runs, " +
                      std::to_string(wrapperTotal.kernelDrops) + " kernel drops (" +
                      std::to_string(wrapperTotal.dropsUnknown) +
                      " sockets unread); the receive threads' own CPU " + ratioText(ratio) +
                      " of plain loops'");
}

// Frames of 30 datagrams of 1200 bytes, sent segmented and queued: coalesced
// receive takes each in one read.
void Bench::runFrames() {
  fprintf(stderr, "queued frames ...\n");
  Series cpu;
  // The ratio of 0.25 asked for below is per datagram: if the plain loop needs 800 ns, the
  // coalesced receive may need 200 ns, or 6,000 ns instead of 24,000 ns for a frame of 30.
  for (int repetition = 0; repetition < mConfig.repetitions; ++repetition) {
    forEachRotated(kFrameReceivers, repetition, [&](ReceiverKind kind) {
      const Stretch drained = measureFrameDrain(kind, kBurstLength, kBurstSize, mConfig.receive);
      cpu[kind].push_back(drained.cpuNsPerDatagram());
    });
  }
  const std::string measure =
      "queued frames " + std::to_string(kBurstLength) + " x " + sizeLabel(kBurstSize);
  addSeriesOf(kFrameReceivers, measure, "CPU ns/dg", cpu);
  mTable.addSeparator();
  mGoals.addRatio(
      "queued frames sent segmented, SocketWrapper+gro CPU/datagram against plain recv",
      medianPairRatio(cpu.at(ReceiverKind::kSocketWrapperGro), cpu.at(ReceiverKind::kPlainRecv)),
      atMost(0.25));
}

void Bench::runBursts() {
  fprintf(stderr, "bursts ...\n");
  // The variant with coalesced receive takes part in the segmented pattern only, as datagrams sent
  // one by one are what the first pattern is about.
  runBurstPattern(false, kPerPacketBurstReceivers);
  runBurstPattern(true, kSegmentedBurstReceivers);
}

void Bench::runBurstPattern(bool segmented, const std::vector<ReceiverKind>& kinds) {
  const BurstPattern pattern{kBurstLength, kBurstSize, kBurstIntervalNs, mConfig.burstCount,
                             segmented};
  Series syscalls, receives, waits, cpu;
  std::string uncounted;
  for (int repetition = 0; repetition < mConfig.repetitions; ++repetition) {
    forEachRotated(kinds, repetition, [&](ReceiverKind kind) {
      const BurstRun run = measureBursts(kind, pattern);
      // A run without datagrams adds nothing. If that happens in every repetition, the kind is
      // missing from the CPU series, and reportBursts reports that as a failed goal.
      if (run.datagrams == 0) return;
      cpu[kind].push_back(run.cpuNsPerDatagram);
      // The CPU figure is stored before this test because it does not depend on counting system
      // calls. A single uncounted run is enough to mark the whole pattern as unmeasured.
      if (!run.uncounted.empty()) {
        uncounted = run.uncounted;
        return;
      }
      syscalls[kind].push_back(run.syscallsPerDatagram);
      receives[kind].push_back(run.receivesPerDatagram);
      waits[kind].push_back(run.waitsPerBurst);
    });
  }
  const std::string measure = "bursts " + std::to_string(kBurstLength) + " x " +
                              sizeLabel(kBurstSize) + " / 33 ms" +
                              (segmented ? ", segmented" : ", per packet");
  reportBursts(measure, segmented, kinds, syscalls, receives, waits, cpu, uncounted);
}

// A thread that sleeps between bursts pays a wait and a read per burst at
// least: 2 system calls per 30 datagrams (0.067) is the floor of any receiver
// that a second source can wake. With datagrams sent one by one, a burst
// queued whole costs a wait and three reads of at most twelve (0.133).
void Bench::reportBursts(const std::string& measure, bool segmented,
                         const std::vector<ReceiverKind>& kinds, const Series& syscalls,
                         const Series& receives, const Series& waits, const Series& cpu,
                         const std::string& uncounted) {
  const ReceiverKind plain = ReceiverKind::kPlainRecv;
  const ReceiverKind subject =
      segmented ? ReceiverKind::kSocketWrapperGro : ReceiverKind::kSocketWrapper;
  const std::string who = receiverName(subject);
  const std::string sender = segmented ? "a segmenting (GSO) sender" : "a per-packet sender";
  const std::string goal = "bursts: " + who + " system calls/datagram from " + sender;
  // Has to come before any at() below, which would throw for a missing kind. It leaves after the
  // first one, with a failed goal and no rows for this pattern.
  for (ReceiverKind kind : kinds) {
    if (cpu.count(kind) == 0) {
      mGoals.addCheck(goal, false, std::string("bursts did not finish with ") + receiverName(kind));
      return;
    }
  }
  // An empty reason means that each run with a CPU figure also stored its counts, so after the
  // check above every kind is present in the three count series.
  if (uncounted.empty()) {
    for (ReceiverKind kind : kinds) {
      mTable.addRow(
          measure, receiverName(kind), "syscalls/dg", spreadOf(syscalls.at(kind)),
          kind == plain ? kNoRatio : medianPairRatio(syscalls.at(kind), syscalls.at(plain)));
    }
    // Shows how the total divides into reads and waits, with waits given per burst rather than per
    // datagram.
    for (ReceiverKind kind : kinds) {
      if (kind == plain) continue;
      mTable.addRow(measure, receiverName(kind), "receives/dg", spreadOf(receives.at(kind)),
                    kNoRatio);
      mTable.addRow(measure, receiverName(kind), "waits/burst", spreadOf(waits.at(kind)), kNoRatio);
    }
    mGoals.addFigure(goal, spreadOf(syscalls.at(subject)).median, "system calls/datagram",
                     atMost(segmented ? 0.05 : 0.2));
  } else {
    // Counting needs the trace file system and perf events; without them the
    // CPU rows below still show.
    mGoals.addUnmeasured(goal, "system calls not counted: " + uncounted);
  }
  for (ReceiverKind kind : kinds) {
    mTable.addRow(measure, receiverName(kind), "CPU ns/dg", spreadOf(cpu.at(kind)),
                  kind == plain ? kNoRatio : medianPairRatio(cpu.at(kind), cpu.at(plain)));
  }
  // Only the segmented pattern has a CPU goal; for the per-packet one the CPU rows stand without a
  // verdict.
  if (segmented) {
    mGoals.addRatio("bursts: " + who + " CPU/datagram from " + sender + " against plain recv",
                    medianPairRatio(cpu.at(subject), cpu.at(plain)), atMost(0.9));
  }
  mTable.addSeparator();
}

// The buffers a receiving object holds: the pool of twelve 4096-byte buffers,
// and the 64 KiB that a coalesced packet is read into.
void Bench::runMemory() {
  fprintf(stderr, "memory ...\n");
  for (const bool coalesced : {false, true}) {
    // Measured once per mode, without repetitions, so the same value fills median, min and max
    // below.
    const double perObject = measureReceiveMemory(mConfig.memoryObjects, coalesced);
    const std::string who = coalesced ? "SocketWrapper+gro" : "SocketWrapper";
    const Spread spread{perObject / 1024, perObject / 1024, perObject / 1024};
    mTable.addRow("heap per receiving object", who, "KiB", spread, kNoRatio);
    // The pool of twelve buffers is 12 x 4096 bytes = 48 KiB, which leaves 16 KiB of the 64 for
    // the rest of the object. The 64 KiB buffer for coalesced packets brings it to 112 KiB, again
    // 16 below its limit of 128.
    mGoals.addFigure("heap per receiving object, its buffers in use (" + who + ", " +
                         std::to_string(mConfig.memoryObjects) + " objects)",
                     perObject / 1024, "KiB", atMost(coalesced ? 128 : 64));
  }
  mTable.addSeparator();
}

void printUsage(const char* program) {
  printf(
      "usage: %s [--quick | --smoke] [--bursts]\n"
      "  --quick   a short run (fewer, smaller samples)\n"
      "  --smoke   a run of seconds that shows every part still runs\n"
      "  --bursts  only the bursts after sleeps\n",
      program);
}

}  // namespace

int main(int argc, char** argv) {
  Config config = fullConfig();
  bool burstsOnly = false;
  // Of --quick and --smoke the last one given wins, because each replaces the whole Config.
  // --bursts is kept apart from it and so combines with either, in any order.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      config = quickConfig();
    } else if (strcmp(argv[i], "--smoke") == 0) {
      config = smokeConfig();
    } else if (strcmp(argv[i], "--bursts") == 0) {
      burstsOnly = true;
    } else {
      // Stops at the first argument that is not one of the three options, before anything is
      // measured. Asking for help exits with 0, an unknown option with 2.
      printUsage(argv[0]);
      return strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  // The wrapper's informational lines would otherwise go to standard error;
  // they are still formatted, as on a device, and then discarded.
  quorin_log_set_sink(discardLogLine, nullptr);
  // Comes before Bench runs, because the limit must be in force when the scale part opens its
  // sockets.
  raiseDescriptorLimit();
  printMachine(argc, argv);
  Bench bench(config);
  if (burstsOnly) {
    bench.runBurstsOnly();
  } else {
    bench.run();
  }
  // The exit status does not depend on the goals; a script has to read the goal lines to learn
  // whether they hold.
  return 0;
}
