// SPDX-License-Identifier: Apache-2.0
// Jitter-buffer lateness against seeded delays whose share beyond each
// playout delay is known, the 10-second window's edge, a steady transit
// across the timestamp wrap at video's clock and after a restart, and times
// no clock gives.
#include "stats/playout_lateness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>

namespace rtp_probe {
namespace {

constexpr int64_t kMs = 1000000;
constexpr uint32_t kAudioRate = 8000;

PlayoutDelays delaysOf(std::initializer_list<uint32_t> ms) {
  PlayoutDelays delays;
  delays.count = 0;
  for (uint32_t delay : ms) delays.ms[delays.count++] = delay;
  return delays;
}

// Packets of 20 ms each held for a seeded uniform 0-40 ms: at a playout
// delay of d ms, a share of (40 - d) / 40 comes too late, none beyond 40.
TEST(ProbePlayoutLatenessTest, SeededUniformDelayGivesItsShareLate) {
  struct Expected {
    uint32_t delayMs;
    double lateShare;
  };
  const Expected expected[] = {{20, 0.5}, {50, 0}, {10, 0.75}, {30, 0.25}, {200, 0}};
  PlayoutLateness lateness(kAudioRate, delaysOf({20, 50, 10, 30, 200}));
  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> delayNs(0, 40 * kMs);
  constexpr int kPackets = 6000;  // 2 minutes.
  for (int i = 0; i < kPackets; ++i) {
    const int64_t sentNs = 1000 * kMs + int64_t{i} * 20 * kMs;
    const std::optional<int64_t> above =
        lateness.add(static_cast<uint32_t>(160 * i), sentNs + delayNs(random));
    ASSERT_TRUE(above.has_value());
    EXPECT_GE(*above, 0);
    EXPECT_LE(*above, 40 * kMs);
  }
  const LatenessFigures figures = lateness.figures();
  EXPECT_EQ(static_cast<uint64_t>(kPackets), figures.packets);
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].delayMs);
    EXPECT_EQ(expected[i].delayMs, figures.delays.ms[i]);
    EXPECT_NEAR(expected[i].lateShare, static_cast<double>(figures.late[i]) / kPackets, 0.02);
    if (expected[i].lateShare == 0) {
      EXPECT_EQ(0u, figures.late[i]);
    }
  }
}

// The quickest packet counts for the 10 s after it (to the end of its 100 ms
// bucket): every packet 30 ms slower is late at 20 ms until then, and none
// after.
TEST(ProbePlayoutLatenessTest, TheLowestTransitLastsTenSeconds) {
  PlayoutLateness lateness(kAudioRate, PlayoutDelays());
  lateness.add(0, 0);
  for (int i = 1; i <= 1000; ++i) {
    lateness.add(static_cast<uint32_t>(160 * i), int64_t{i} * 20 * kMs + 30 * kMs);
  }
  const LatenessFigures figures = lateness.figures();
  // Arrivals 50 ms .. 10.09 s lie within 10.1 s of the first bucket's start.
  EXPECT_EQ(503u, figures.late[0]);
  EXPECT_EQ(0u, figures.late[1]);
}

// The window keeps its lowest transits in 32 bits from the first while they
// lie within 2.1 s of it: a path whose delay drops by 3 s, then steps 30 ms
// and 3 s up again, goes on with wide values, the lowest of the window exact.
TEST(ProbePlayoutLatenessTest, TransitsSecondsApartStayExact) {
  PlayoutLateness lateness(kAudioRate, delaysOf({20}));
  const struct {
    int64_t delayMs;
    int packets;
    int64_t lastAboveMs;  // The last packet's transit above the window's lowest.
  } steps[] = {{3000, 100, 0}, {0, 50, 0}, {30, 1, 30}, {3000, 10, 3000}};
  int i = 0;
  for (const auto& step : steps) {
    std::optional<int64_t> last;
    for (int n = 0; n < step.packets; ++n, ++i) {
      last =
          lateness.add(static_cast<uint32_t>(160 * i), int64_t{i} * 20 * kMs + step.delayMs * kMs);
    }
    EXPECT_EQ(std::optional<int64_t>(step.lastAboveMs * kMs), last) << step.delayMs;
  }
  EXPECT_EQ(11u, lateness.figures().late[0]);
}

// A steady transit gives nothing late, whether the 32-bit timestamp wraps at
// 90 kHz or the sender begins anew with other timestamps.
TEST(ProbePlayoutLatenessTest, SteadyAcrossTheWrapAndARestart) {
  PlayoutLateness lateness(90000, PlayoutDelays());
  uint32_t timestamp = 0xFFFFFFFFu - 90000;
  for (int i = 0; i < 200; ++i, timestamp += 1800) {
    EXPECT_EQ(std::optional<int64_t>(0), lateness.add(timestamp, 5 * kMs + int64_t{i} * 20 * kMs));
  }
  lateness.restart();
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(std::optional<int64_t>(0),
              lateness.add(123456789u + 1800u * i, 99 * kMs + int64_t{200 + i} * 20 * kMs));
  }
  EXPECT_EQ(400u, lateness.figures().packets);
  EXPECT_EQ(0u, lateness.figures().late[0]);
}

// Arrival times from a damaged capture and timestamps from a stranger: no
// arithmetic overflows (the sanitizers see to that) and what cannot be told
// is no sample.
TEST(ProbePlayoutLatenessTest, TimesNoClockGivesAreNoSamples) {
  PlayoutLateness lateness(1, PlayoutDelays());
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_TRUE(lateness.add(0, kMin).has_value());
  EXPECT_FALSE(lateness.add(0, kMax).has_value());
  std::mt19937_64 random(3);
  for (int i = 0; i < 100000; ++i) {
    lateness.add(static_cast<uint32_t>(random()), static_cast<int64_t>(random()));
  }
  EXPECT_LE(lateness.figures().packets, 100002u);
  EXPECT_LE(lateness.figures().late[3], lateness.figures().packets);
}

}  // namespace
}  // namespace rtp_probe
