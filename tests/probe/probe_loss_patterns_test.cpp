// SPDX-License-Identifier: Apache-2.0
// Loss patterns against hand-made holes (runs, the Gmin edge of bursts and
// gaps, a hole longer than the window, losses at the end), against a plain
// reading of the definitions over seeded random losses with reordering, and
// the delayed decision and interval counts of a reorder window.
#include "stats/loss_patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace rtp_probe {
namespace {

constexpr uint32_t kAudioRate = 8000;
constexpr uint32_t kUnitsPerPacket = 160;  // 20 ms at 8 kHz.

// Feeds packets `first`..`last` but those in `lost`, in order.
LossPatterns fed(int64_t first, int64_t last, const std::set<int64_t>& lost,
                 size_t window = kMaxLossWindow) {
  LossPatterns patterns(kAudioRate, window);
  for (int64_t sequence = first; sequence <= last; ++sequence) {
    if (lost.count(sequence) == 0) {
      patterns.add(sequence, static_cast<uint32_t>(sequence * kUnitsPerPacket));
    }
  }
  return patterns;
}

std::set<int64_t> range(int64_t first, int64_t last) {
  std::set<int64_t> numbers;
  for (int64_t n = first; n <= last; ++n) numbers.insert(n);
  return numbers;
}

std::set<int64_t> with(std::set<int64_t> a, const std::set<int64_t>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

struct PatternCase {
  const char* name;
  std::set<int64_t> lost;  // Of packets 0..999.
  uint64_t lossBursts;
  uint64_t maxLossBurst;
  uint64_t bursts;
  double burstDensity;
  double gapDensity;
  double burstDurationMs;
  double gapDurationMs;
};

TEST(ProbeLossPatternsTest, RunsBurstsAndGapsOfHandMadeHoles) {
  const PatternCase cases[] = {
      {"nothing lost", {}, 0, 0, 0, 0, 0, 0, 1000 * 20.0},
      // Alone in its gap: no burst, whatever its length in the run sense.
      {"one isolated loss", {500}, 1, 1, 0, 0, 1.0 / 1000, 0, 1000 * 20.0},
      // 12 in a row: a burst of 12 packets, all lost, between two gaps of
      // 500 and 488 packets.
      {"a run of 12", range(500, 511), 1, 12, 1, 1.0, 0, 12 * 20.0, 494 * 20.0},
      // 15 received between two losses is fewer than Gmin: one burst of 17
      // packets with 2 lost.
      {"two losses 15 apart", {400, 416}, 2, 1, 1, 2.0 / 17, 0, 17 * 20.0, (1000 - 17) / 2.0 * 20},
      // 16 received between them: two isolated losses in one gap.
      {"two losses 16 apart", {400, 417}, 2, 1, 0, 0, 2.0 / 1000, 0, 1000 * 20.0},
      {"a run and a single loss", with(range(100, 103), {700}), 2, 4, 1, 1.0, 1.0 / 996, 4 * 20.0,
       996 / 2.0 * 20},
      // Three bursts, sparse, dense and mixed, between four gaps.
      {"three bursts", with(with({10, 12, 14}, range(300, 309)), {600, 601, 615}), 6, 10, 3,
       (3.0 + 10 + 3) / (5 + 10 + 16), 0, (5 + 10 + 16) / 3.0 * 20, (1000 - 31) / 4.0 * 20},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.name);
    LossPatterns patterns = fed(0, 999, c.lost);
    patterns.flush();
    const LossPatternFigures figures = patterns.figures();
    EXPECT_EQ(1000u, figures.decided);
    EXPECT_EQ(c.lost.size(), figures.lost);
    EXPECT_EQ(c.lossBursts, figures.lossBursts);
    EXPECT_EQ(c.maxLossBurst, figures.maxLossBurst);
    EXPECT_EQ(c.bursts, figures.bursts);
    EXPECT_NEAR(c.burstDensity, figures.burstDensity, 1e-12);
    EXPECT_NEAR(c.gapDensity, figures.gapDensity, 1e-12);
    EXPECT_NEAR(c.burstDurationMs, figures.burstDurationMs, 1e-9);
    EXPECT_NEAR(c.gapDurationMs, figures.gapDurationMs, 1e-9);
  }
}

// A hole longer than the window, and the packets the sender says it sent
// after the last that came: each a run of its own, decided at once.
TEST(ProbeLossPatternsTest, LongHolesAndLossAtTheEnd) {
  LossPatterns patterns = fed(0, 40000, range(1000, 30999));
  patterns.addLostAtEnd(3);
  const LossPatternFigures figures = patterns.figures();
  EXPECT_EQ(40004u, figures.decided);
  EXPECT_EQ(30003u, figures.lost);
  EXPECT_EQ(2u, figures.lossBursts);
  EXPECT_EQ(30000u, figures.maxLossBurst);
  EXPECT_EQ(2u, figures.bursts);
  EXPECT_NEAR(1.0, figures.burstDensity, 1e-12);
}

// A restart flushes: the new numbers, far below the old, begin a run of
// their own, and nothing between the two runs counts as lost.
TEST(ProbeLossPatternsTest, ARestartBeginsAnotherRun) {
  LossPatterns patterns = fed(50000, 50099, {50050});
  patterns.flush();
  for (int64_t sequence = 7; sequence < 107; ++sequence) {
    if (sequence != 9) patterns.add(sequence, static_cast<uint32_t>(sequence * 160));
  }
  patterns.flush();
  const LossPatternFigures figures = patterns.figures();
  EXPECT_EQ(200u, figures.decided);
  EXPECT_EQ(2u, figures.lost);
  EXPECT_EQ(2u, figures.lossBursts);
}

// A number is decided only once it falls out of the window; a packet that
// comes before that is late, not lost, one from before the first moves the
// run's start back, and one that comes after changes nothing. The interval
// counts the runs decided since its mark.
TEST(ProbeLossPatternsTest, DecidesWhenNumbersLeaveTheWindow) {
  constexpr size_t kWindow = 8;
  LossPatterns patterns(kAudioRate, kWindow);
  for (int64_t sequence : {2, 3, 5, 6, 7, 0, 4}) patterns.add(sequence, 0);
  EXPECT_EQ(0u, patterns.figures().decided) << "nothing is out of the window yet";
  EXPECT_EQ(8u, patterns.figuresIfEndedNow().decided) << "0 began the run";
  EXPECT_EQ(1u, patterns.figuresIfEndedNow().lost) << "1 is missing";

  for (int64_t sequence = 8; sequence <= 20; ++sequence) {
    if (sequence != 9) patterns.add(sequence, 0);
  }
  EXPECT_EQ(2u, patterns.figures().lost) << "4 came back inside the window, 9 fell out of it";
  patterns.add(9, 0);
  EXPECT_EQ(2u, patterns.figuresIfEndedNow().lost) << "9 was decided before it came";

  patterns.markInterval();
  for (int64_t sequence = 25; sequence <= 40; ++sequence) patterns.add(sequence, 0);
  patterns.add(43, 0);
  const LossPatternFigures now = patterns.figuresIfEndedNow();
  EXPECT_EQ(4u, now.lossBursts);
  EXPECT_EQ(1u, now.intervalLossBursts) << "41 and 42 are not decided yet";
  EXPECT_EQ(4u, now.intervalMaxLossBurst);
  EXPECT_EQ(4u, now.maxLossBurst);
  EXPECT_EQ(23u, now.intervalDecided) << "13 to 35";
  EXPECT_EQ(4u, now.intervalLost);
  patterns.markInterval();
  for (int64_t sequence = 44; sequence <= 60; ++sequence) patterns.add(sequence, 0);
  const LossPatternFigures next = patterns.figuresIfEndedNow();
  EXPECT_EQ(1u, next.intervalLossBursts);
  EXPECT_EQ(2u, next.intervalMaxLossBurst);
  EXPECT_EQ(17u, next.intervalDecided) << "36 to 52";
  EXPECT_EQ(2u, next.intervalLost);
}

// With arrival times, 20 ms apart: a missing number is judged lost once it
// has been missing for longer than the allowance (100 ms at first), long
// before it leaves the window; one later than a reordered packet came is
// not. A packet that comes after being judged lost is recovered: off the
// loss, and the allowance doubles.
TEST(ProbeLossPatternsTest, JudgesLossByTimeAndRecoversLatePackets) {
  constexpr int64_t kMs = 1000000;
  LossPatterns patterns(kAudioRate);
  auto at = [](int64_t sequence) { return sequence * 20 * kMs; };
  for (int64_t sequence = 0; sequence <= 10; ++sequence) {
    if (sequence != 5) patterns.add(sequence, 0, at(sequence));
  }
  EXPECT_EQ(0u, patterns.figures().lost) << "5 missing for 80 ms: it may still come";
  patterns.add(11, 0, at(11));
  EXPECT_EQ(1u, patterns.figures().lost) << "missing for 100 ms";
  EXPECT_EQ(1u, patterns.figures().intervalLost);

  patterns.markInterval();
  patterns.add(12, 0, at(12));
  patterns.add(5, 0, at(12));
  LossPatternFigures figures = patterns.figuresIfEndedNow();
  EXPECT_EQ(0u, figures.lost);
  EXPECT_EQ(1u, figures.recovered);
  EXPECT_EQ(1u, figures.intervalRecovered);
  EXPECT_EQ(200 * kMs, patterns.reorderAllowanceNs());

  // 14 comes 60 ms after 15 passed it: within the allowance, and learned.
  patterns.add(13, 0, at(13));
  patterns.add(15, 0, at(15));
  patterns.add(16, 0, at(16));
  patterns.add(14, 0, at(18));
  EXPECT_EQ(0u, patterns.figuresIfEndedNow().lost);
  EXPECT_EQ(200 * kMs, patterns.reorderAllowanceNs());
}

// The figures read plainly off the whole list of outcomes, with the burst
// edges found by looking ahead, not by a state machine.
struct Outcomes {
  std::vector<bool> lost;
};

LossPatternFigures byDefinition(const Outcomes& outcomes) {
  const std::vector<bool>& lost = outcomes.lost;
  LossPatternFigures figures;
  std::vector<size_t> losses;
  for (size_t i = 0; i < lost.size(); ++i) {
    if (!lost[i]) continue;
    losses.push_back(i);
    if (i == 0 || !lost[i - 1]) ++figures.lossBursts;
    size_t run = 1;
    while (i >= run && lost[i - run]) ++run;
    figures.maxLossBurst = std::max<uint64_t>(figures.maxLossBurst, run);
  }
  uint64_t burstPackets = 0;
  uint64_t burstLosses = 0;
  uint64_t gapLosses = 0;
  for (size_t first = 0; first < losses.size();) {
    size_t last = first;
    while (last + 1 < losses.size() && losses[last + 1] - losses[last] - 1 < kBurstGapMinimum) {
      ++last;
    }
    if (last > first) {
      ++figures.bursts;
      burstPackets += losses[last] - losses[first] + 1;
      burstLosses += last - first + 1;
    } else {
      ++gapLosses;
    }
    first = last + 1;
  }
  const uint64_t gapPackets = lost.size() - burstPackets;
  figures.lost = losses.size();
  auto ratio = [](uint64_t part, uint64_t whole) {
    return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  };
  figures.burstDensity = ratio(burstLosses, burstPackets);
  figures.gapDensity = ratio(gapLosses, gapPackets);
  return figures;
}

TEST(ProbeLossPatternsTest, AgreesWithTheDefinitionsOverSeededLossAndReordering) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::bernoulli_distribution single(0.02);
    std::bernoulli_distribution burstStart(0.004);
    std::uniform_int_distribution<int> burstLength(2, 40);
    Outcomes outcomes;
    outcomes.lost.resize(20000);
    outcomes.lost.front() = outcomes.lost.back() = false;
    for (size_t i = 1; i + 1 < outcomes.lost.size(); ++i) {
      if (single(random)) outcomes.lost[i] = true;
      if (burstStart(random)) {
        for (int n = burstLength(random); n > 0 && i + 1 < outcomes.lost.size(); --n, ++i) {
          outcomes.lost[i] = true;
        }
      }
    }
    // Arrival order: each packet delayed by up to 50 places.
    std::vector<std::pair<size_t, size_t>> order;
    std::uniform_int_distribution<size_t> delay(0, 50);
    for (size_t i = 0; i < outcomes.lost.size(); ++i) {
      if (!outcomes.lost[i]) order.emplace_back(i + delay(random), i);
    }
    std::stable_sort(order.begin(), order.end());
    LossPatterns patterns(kAudioRate);
    for (const auto& [when, sequence] : order) {
      patterns.add(static_cast<int64_t>(sequence), static_cast<uint32_t>(sequence * 160));
    }
    patterns.flush();
    const LossPatternFigures figures = patterns.figures();
    const LossPatternFigures expected = byDefinition(outcomes);
    EXPECT_EQ(outcomes.lost.size(), figures.decided);
    EXPECT_EQ(expected.lost, figures.lost);
    EXPECT_EQ(expected.lossBursts, figures.lossBursts);
    EXPECT_EQ(expected.maxLossBurst, figures.maxLossBurst);
    EXPECT_EQ(expected.bursts, figures.bursts);
    EXPECT_NEAR(expected.burstDensity, figures.burstDensity, 1e-12);
    EXPECT_NEAR(expected.gapDensity, figures.gapDensity, 1e-12);
  }
}

}  // namespace
// A copy, what a report in the middle of a run takes and flushes, owns its
// holes and its record of numbers judged lost: the original goes on as a
// twin that was never copied does, late packets recovered included.
TEST(ProbeLossPatternsTest, CopiesTakenMidRunLeaveTheRunAsItWas) {
  constexpr int64_t kMs = 1000000;
  std::mt19937 random(11);
  std::uniform_real_distribution<double> chance(0, 1);
  LossPatterns copied(kAudioRate);
  LossPatterns twin(kAudioRate);
  std::vector<int64_t> late;
  for (int64_t sequence = 0; sequence < 3000; ++sequence) {
    const int64_t atNs = sequence * 20 * kMs;
    if (chance(random) < 0.05) {
      // Lost, or back 12 s on: judged lost by then, however the allowance grew.
      if (chance(random) < 0.3) late.push_back(sequence);
    } else {
      copied.add(sequence, static_cast<uint32_t>(sequence * kUnitsPerPacket), atNs);
      twin.add(sequence, static_cast<uint32_t>(sequence * kUnitsPerPacket), atNs);
    }
    if (!late.empty() && late.front() + 600 < sequence) {
      const int64_t back = late.front();
      late.erase(late.begin());
      copied.add(back, static_cast<uint32_t>(back * kUnitsPerPacket), atNs + kMs);
      twin.add(back, static_cast<uint32_t>(back * kUnitsPerPacket), atNs + kMs);
    }
    if (sequence % 97 == 0) {
      LossPatterns report = copied;
      report.flush();
      report.add(sequence + 5000, 0, atNs);
      EXPECT_EQ(twin.figuresIfEndedNow().lost, copied.figuresIfEndedNow().lost);
    }
  }
  const LossPatternFigures a = copied.figuresIfEndedNow();
  const LossPatternFigures b = twin.figuresIfEndedNow();
  EXPECT_GT(a.recovered, 0u) << "the fixture recovers late packets";
  EXPECT_EQ(b.recovered, a.recovered);
  EXPECT_EQ(b.lost, a.lost);
  EXPECT_EQ(b.decided, a.decided);
  EXPECT_EQ(b.lossBursts, a.lossBursts);
  EXPECT_EQ(b.maxLossBurst, a.maxLossBurst);
  EXPECT_EQ(b.bursts, a.bursts);
  EXPECT_EQ(b.gaps, a.gaps);
}

}  // namespace rtp_probe
