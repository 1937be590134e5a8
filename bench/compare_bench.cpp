// Side-by-side comparison of the wrapper's receive and send paths with the
// floor (plain system-call loops) and with peer UDP layers, in one run:
// measurements interleaved, medians with min and max over repetitions, ratios
// against the floor, and one line per goal saying whether it holds.
//
//   compare_bench            the full run (a few minutes)
//   compare_bench --quick    a short run with fewer and smaller samples

#include "support/compare_latency_scenario.h"
#include "support/compare_measure.h"
#include "support/compare_receive_scenarios.h"
#include "support/compare_receiver.h"
#include "support/compare_scale_scenario.h"
#include "support/compare_send_scenario.h"
#include "support/compare_stop_scenario.h"
#include "support/compare_table.h"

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
};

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
  return config;
}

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
  return config;
}

const std::vector<size_t> kSizes = {64, 1200};
const std::vector<ReceiverKind> kAllReceivers = {
    ReceiverKind::kPlainRecv,           ReceiverKind::kRecvmmsg, ReceiverKind::kSocketWrapper,
    ReceiverKind::kSocketWrapperRxInfo, ReceiverKind::kLibuv,    ReceiverKind::kAsio};
constexpr int64_t kLatencyIntervalNs = 100000;  // 10,000 datagrams per second
constexpr int64_t kScaleIntervalNs = 1000000;   // 1,000 datagrams per second each

void discardLogLine(void*, int, const char*, const char*) {}

std::string sizeLabel(size_t size) { return std::to_string(size) + " B"; }

std::string cpuModel() {
  std::ifstream file("/proc/cpuinfo");
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, 10, "model name") == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

void printMachine(int argc, char** argv) {
  char date[64];
  const time_t now = time(nullptr);
  strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S UTC", gmtime(&now));
  struct utsname system;
  uname(&system);
  std::string command;
  for (int i = 0; i < argc; ++i) command += std::string(i ? " " : "") + argv[i];
  printf("machine: %ld cpus, %s, kernel %s\n", sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str(),
         system.release);
  printf("date: %s\ncommand: %s\n", date, command.c_str());
  for (ReceiverKind kind : {ReceiverKind::kLibuv, ReceiverKind::kAsio}) {
    if (!receiverAvailable(kind)) printf("%s: unavailable (not built in)\n", receiverName(kind));
  }
  printf("\n");
}

// Many sockets and pipes at once in the scale part.
void raiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

std::vector<ReceiverKind> availableReceivers() {
  std::vector<ReceiverKind> kinds;
  for (ReceiverKind kind : kAllReceivers) {
    if (receiverAvailable(kind)) kinds.push_back(kind);
  }
  return kinds;
}

// Each repetition starts with another receiver, so that none always runs
// right after the same neighbour.
template <typename Visit>
void forEachRotated(const std::vector<ReceiverKind>& kinds, int repetition, Visit visit) {
  for (size_t i = 0; i < kinds.size(); ++i) {
    visit(kinds[(i + static_cast<size_t>(repetition)) % kinds.size()]);
  }
}

double ratioOfMedians(const std::vector<double>& values, const std::vector<double>& floor) {
  return spreadOf(values).median / spreadOf(floor).median;
}

// Runs were interleaved pairwise, so the ratio of each pair cancels drift
// common to both; the median of those ratios is what the goals use.
double medianPairRatio(const std::vector<double>& values, const std::vector<double>& floor) {
  std::vector<double> ratios;
  for (size_t i = 0; i < values.size() && i < floor.size(); ++i) {
    if (floor[i] > 0) ratios.push_back(values[i] / floor[i]);
  }
  return ratios.empty() ? 0 : spreadOf(ratios).median;
}

using Series = std::map<ReceiverKind, std::vector<double>>;

struct ReceiveSeries {
  Series liveRate;
  Series liveCpu;
  Series queuedCpu;
  Series queuedRate;
};

class Bench {
 public:
  explicit Bench(const Config& config) : mConfig(config), mReceivers(availableReceivers()) {}

  void run() {
    for (size_t size : kSizes) runReceive(size);
    runSend();
    runStop();
    for (size_t size : kSizes) runLatency(size);
    runScale();
    mTable.print();
    printf("\n");
    mGoals.print();
  }

 private:
  void runReceive(size_t size);
  void reportReceive(size_t size, const ReceiveSeries& series);
  void reportPeerGoal(size_t size, const Series& cpu);
  void reportPeerNote(size_t size, const Series& cpu);
  void reportRxInfo(size_t size, const ReceiveSeries& series);
  void runSend();
  void runStop();
  void runLatency(size_t size);
  void runScale();

  void addSeries(const std::string& measure, const std::string& unit, const Series& series) {
    const std::vector<double>& floor = series.at(ReceiverKind::kPlainRecv);
    for (ReceiverKind kind : mReceivers) {
      const std::vector<double>& values = series.at(kind);
      const double ratio =
          kind == ReceiverKind::kPlainRecv ? kNoRatio : medianPairRatio(values, floor);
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
  for (int repetition = 0; repetition < mConfig.repetitions; ++repetition) {
    forEachRotated(mReceivers, repetition, [&](ReceiverKind kind) {
      const Stretch live = measureLiveFlood(kind, size, mConfig.receive);
      series.liveRate[kind].push_back(live.datagramsPerSecond());
      series.liveCpu[kind].push_back(live.cpuNsPerDatagram());
    });
    forEachRotated(mReceivers, repetition, [&](ReceiverKind kind) {
      const Stretch queued = measureQueueDrain(kind, size, mConfig.receive);
      series.queuedCpu[kind].push_back(queued.cpuNsPerDatagram());
      series.queuedRate[kind].push_back(queued.datagramsPerSecond());
    });
  }
  reportReceive(size, series);
}

void Bench::reportReceive(size_t size, const ReceiveSeries& series) {
  const std::string label = sizeLabel(size);
  addSeries("live flood " + label, "dgram/s", series.liveRate);
  addSeries("live flood " + label, "CPU ns/dg", series.liveCpu);
  addSeries("queue waiting " + label, "CPU ns/dg", series.queuedCpu);
  addSeries("queue waiting " + label, "dgram/s", series.queuedRate);
  mTable.addSeparator();

  const auto& floorCpu = series.queuedCpu.at(ReceiverKind::kPlainRecv);
  const double cpuRatio =
      medianPairRatio(series.queuedCpu.at(ReceiverKind::kSocketWrapper), floorCpu);
  mGoals.add("receive CPU/datagram with a queue waiting <= 1.2x plain recv (" + label + ")",
             cpuRatio <= 1.2, ratioText(cpuRatio));
  const double rateRatio = medianPairRatio(series.liveRate.at(ReceiverKind::kSocketWrapper),
                                           series.liveRate.at(ReceiverKind::kPlainRecv));
  mGoals.add("receive throughput under a live flood >= 0.95x plain recv (" + label + ")",
             rateRatio >= 0.95, ratioText(rateRatio));
  reportPeerGoal(size, series.queuedCpu);
  reportPeerNote(size, series.liveCpu);
  reportRxInfo(size, series);
}

// The kernel's control messages alone cost 1.2-1.4x a plain receive, so
// that is what asking for every receive information may cost.
void Bench::reportRxInfo(size_t size, const ReceiveSeries& series) {
  const std::string label = sizeLabel(size);
  const double queued = medianPairRatio(series.queuedCpu.at(ReceiverKind::kSocketWrapperRxInfo),
                                        series.queuedCpu.at(ReceiverKind::kPlainRecv));
  mGoals.add("receive CPU/datagram with all receive information <= 1.4x plain recv (" + label + ")",
             queued <= 1.4, ratioText(queued));
  const double live = medianPairRatio(series.liveCpu.at(ReceiverKind::kSocketWrapperRxInfo),
                                      series.liveCpu.at(ReceiverKind::kSocketWrapper));
  mGoals.addNote("live flood " + label + ", all receive information: CPU/datagram " +
                 ratioText(live) + " of SocketWrapper without it");
}

// The CPU goals compare receivers that all find datagrams waiting, as the
// floor goal does: a live flood from one sender mostly measures how each
// receiver sleeps and wakes between datagrams, which is shown as a note.
void Bench::reportPeerGoal(size_t size, const Series& cpu) {
  const std::vector<double>& wrapper = cpu.at(ReceiverKind::kSocketWrapper);
  for (ReceiverKind peer : {ReceiverKind::kLibuv, ReceiverKind::kAsio}) {
    const std::string goal = std::string("receive CPU/datagram >= 15% below ") +
                             receiverName(peer) + " (queue waiting, " + sizeLabel(size) + ")";
    if (cpu.count(peer) == 0) {
      mGoals.add(goal, false, std::string(receiverName(peer)) + " unavailable");
      continue;
    }
    const double ratio = medianPairRatio(wrapper, cpu.at(peer));
    mGoals.add(goal, ratio <= 0.85, ratioText(ratio) + " of " + receiverName(peer));
  }
}

void Bench::reportPeerNote(size_t size, const Series& cpu) {
  std::string note = "live flood " + sizeLabel(size) + ", SocketWrapper CPU/datagram:";
  for (ReceiverKind peer : {ReceiverKind::kLibuv, ReceiverKind::kAsio}) {
    if (cpu.count(peer) == 0) continue;
    note += " " + ratioText(medianPairRatio(cpu.at(ReceiverKind::kSocketWrapper), cpu.at(peer))) +
            " of " + receiverName(peer);
  }
  mGoals.addNote(note);
}

void Bench::runSend() {
  fprintf(stderr, "send ...\n");
  SendComparison comparison;
  for (size_t size : kSizes) {
    std::vector<double> raw, wrapper, traced;
    for (int repetition = 0; repetition < mConfig.repetitions; ++repetition) {
      const SendCosts costs = comparison.measure(size, mConfig.sendCount, repetition);
      raw.push_back(costs.raw);
      wrapper.push_back(costs.wrapper);
      traced.push_back(costs.wrapperTraced);
    }
    const std::string measure = "send " + sizeLabel(size);
    const double offRatio = medianPairRatio(wrapper, raw);
    const double onRatio = medianPairRatio(traced, raw);
    mTable.addRow(measure, "raw send", "CPU ns/dg", spreadOf(raw), kNoRatio);
    mTable.addRow(measure, "writeSock", "CPU ns/dg", spreadOf(wrapper), offRatio);
    mTable.addRow(measure, "writeSock+trace", "CPU ns/dg", spreadOf(traced), onRatio);
    mGoals.add("send <= 1.05x raw send, tracing off (" + sizeLabel(size) + ")", offRatio <= 1.05,
               ratioText(offRatio));
    mGoals.add("send <= 1.3x raw send, tracing on (" + sizeLabel(size) + ")", onRatio <= 1.3,
               ratioText(onRatio));
  }
  mTable.addSeparator();
}

void Bench::runStop() {
  fprintf(stderr, "stop ...\n");
  const StopSamples samples = measureStops(mConfig.stopSamples);
  const double bareP99 = percentileOf(samples.bareNs, 0.99);
  const double wrapperP99 = percentileOf(samples.wrapperNs, 0.99);
  const auto asSpread = [](const std::vector<double>& values) {
    Spread spread = spreadOf(values);
    return spread;
  };
  mTable.addRow("stop (all samples)", "flag+byte+join", "ns", asSpread(samples.bareNs), kNoRatio);
  mTable.addRow("stop (all samples)", "SocketWrapper", "ns", asSpread(samples.wrapperNs),
                ratioOfMedians(samples.wrapperNs, samples.bareNs));
  mTable.addRow("stop p99", "flag+byte+join", "ns", Spread{bareP99, bareP99, bareP99}, kNoRatio);
  mTable.addRow("stop p99", "SocketWrapper", "ns", Spread{wrapperP99, wrapperP99, wrapperP99},
                wrapperP99 / bareP99);
  mTable.addSeparator();
  mGoals.add("stop p99 <= 2x flag+byte+join", wrapperP99 <= 2 * bareP99,
             ratioText(wrapperP99 / bareP99));
}

void Bench::runLatency(size_t size) {
  fprintf(stderr, "latency, %zu B ...\n", size);
  std::vector<double> plainP50, plainP99, wrapperP50, wrapperP99;
  for (int run = 0; run < mConfig.latencyRuns; ++run) {
    const std::vector<ReceiverKind> pair = {ReceiverKind::kPlainRecv, ReceiverKind::kSocketWrapper};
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
  mGoals.add("latency p50 <= 1.2x plain recv (" + sizeLabel(size) + ")", p50Ratio <= 1.2,
             ratioText(p50Ratio));
  mGoals.add("latency p99 <= 1.5x plain recv (" + sizeLabel(size) + ")", p99Ratio <= 1.5,
             ratioText(p99Ratio));
}

void Bench::runScale() {
  fprintf(stderr, "scale ...\n");
  constexpr size_t kScaleSize = 200;
  std::vector<double> plainCpu, wrapperCpu, plainProcess, wrapperProcess, plainLost, wrapperLost;
  uint64_t sent = 0, delivered = 0;
  long drops = 0;
  int unread = 0;
  for (int run = 0; run < mConfig.scaleRuns; ++run) {
    const ScaleRun plain = measureScale(ReceiverKind::kPlainRecv, mConfig.scaleObjects,
                                        mConfig.scaleRounds, kScaleSize, kScaleIntervalNs);
    const ScaleRun wrapper = measureScale(ReceiverKind::kSocketWrapper, mConfig.scaleObjects,
                                          mConfig.scaleRounds, kScaleSize, kScaleIntervalNs);
    plainCpu.push_back(plain.receiverCpuNsPerDatagram);
    wrapperCpu.push_back(wrapper.receiverCpuNsPerDatagram);
    plainProcess.push_back(plain.processCpuMs);
    wrapperProcess.push_back(wrapper.processCpuMs);
    plainLost.push_back(static_cast<double>(plain.sent - plain.delivered));
    wrapperLost.push_back(static_cast<double>(wrapper.sent - wrapper.delivered));
    sent += wrapper.sent;
    delivered += wrapper.delivered;
    drops += wrapper.kernelDrops;
    unread += wrapper.dropsUnknown;
  }
  const std::string measure = std::to_string(mConfig.scaleObjects) + " x 1000/s";
  const double ratio = medianPairRatio(wrapperCpu, plainCpu);
  mTable.addRow(measure + " lost", "plain recv", "dgrams", spreadOf(plainLost), kNoRatio);
  mTable.addRow(measure + " lost", "SocketWrapper", "dgrams", spreadOf(wrapperLost), kNoRatio);
  mTable.addRow(measure + " process CPU", "plain recv", "ms", spreadOf(plainProcess), kNoRatio);
  mTable.addRow(measure + " process CPU", "SocketWrapper", "ms", spreadOf(wrapperProcess),
                medianPairRatio(wrapperProcess, plainProcess));
  mTable.addRow(measure + " recv CPU", "plain recv", "ns/dg", spreadOf(plainCpu), kNoRatio);
  mTable.addRow(measure + " recv CPU", "SocketWrapper", "ns/dg", spreadOf(wrapperCpu), ratio);
  const bool lostNothing = delivered == sent && drops == 0 && sent > 0;
  mGoals.add(measure + " SocketWrapper objects lose nothing", lostNothing,
             std::to_string(delivered) + " of " + std::to_string(sent) + " delivered over " +
                 std::to_string(mConfig.scaleRuns) + " runs, " + std::to_string(drops) +
                 " kernel drops (" + std::to_string(unread) + " sockets unread); receiver CPU " +
                 ratioText(ratio) + " of plain loops");
}

void printUsage(const char* program) {
  printf("usage: %s [--quick]\n  --quick  a short run (fewer, smaller samples)\n", program);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      printUsage(argv[0]);
      return strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  // The wrapper's informational lines would otherwise go to standard error;
  // they are still formatted, as on a device, and then discarded.
  quorin_log_set_sink(discardLogLine, nullptr);
  raiseDescriptorLimit();
  printMachine(argc, argv);
  Bench bench(quick ? quickConfig() : fullConfig());
  bench.run();
  return 0;
}
