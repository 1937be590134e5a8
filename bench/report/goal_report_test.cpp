// SPDX-License-Identifier: Apache-2.0
#include "report/goal_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace quorin {
namespace bench {
namespace {

struct GoalCase {
  const char* name;
  std::function<void(GoalReport&)> add;
  const char* line;
};

std::string firstLine(const GoalReport& report) {
  const std::string text = report.text();
  return text.substr(0, text.find('\n'));
}

TEST(GoalReportTest, EachKindOfGoalIsOneLineWithItsVerdict) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const GoalCase cases[] = {
      {"ratio within", [](GoalReport& r) { r.addRatio("g", 1.003, atMost(1.05)); },
       "goal g: ratio 1.003x against limit <= 1.05x, holds"},
      {"ratio on the limit", [](GoalReport& r) { r.addRatio("g", 1.05, atMost(1.05)); },
       "goal g: ratio 1.050x against limit <= 1.05x, holds"},
      {"ratio above", [](GoalReport& r) { r.addRatio("g", 1.06, atMost(1.05)); },
       "goal g: ratio 1.060x against limit <= 1.05x, misses"},
      {"ratio below a floor", [](GoalReport& r) { r.addRatio("g", 0.94, atLeast(0.95)); },
       "goal g: ratio 0.940x against limit >= 0.95x, misses"},
      {"ratio over a floor", [](GoalReport& r) { r.addRatio("g", 1.0, atLeast(0.95), "d"); },
       "goal g: ratio 1.000x against limit >= 0.95x, holds; d"},
      {"no ratio", [](GoalReport& r) { r.addRatio("g", 0, atMost(2)); },
       "goal g: not measured; no figures to compare"},
      {"no ratio, with what is known", [](GoalReport& r) { r.addRatio("g", -1, atMost(2), "d"); },
       "goal g: not measured; d"},
      {"ratio of nothing", [nan](GoalReport& r) { r.addRatio("g", nan, atMost(2)); },
       "goal g: not measured; no figures to compare"},
      {"ratio over a zero floor", [inf](GoalReport& r) { r.addRatio("g", inf, atLeast(0.95)); },
       "goal g: not measured; no figures to compare"},
      {"figure",
       [](GoalReport& r) { r.addFigure("g", 1.0667, "system calls/datagram", atMost(1.1)); },
       "goal g: 1.067 system calls/datagram against limit <= 1.1, holds"},
      {"figure of nothing", [nan](GoalReport& r) { r.addFigure("g", nan, "u", atMost(1.1)); },
       "goal g: not measured; no figure"},
      {"check", [](GoalReport& r) { r.addCheck("g", false, "3 of 4 delivered"); },
       "goal g: misses; 3 of 4 delivered"},
      {"unmeasured", [](GoalReport& r) { r.addUnmeasured("g", "no tracepoints"); },
       "goal g: not measured; no tracepoints"},
  };
  for (const GoalCase& c : cases) {
    GoalReport report;
    c.add(report);
    EXPECT_EQ(firstLine(report), c.line) << c.name;
  }
}

TEST(GoalReportTest, NotesFollowTheGoalsAndTheCountEndsTheReport) {
  GoalReport report;
  report.addNote("a note");
  report.addRatio("a", 0.9, atMost(1.2));
  report.addCheck("b", true, "all");
  report.addRatio("c", 1.3, atMost(1.2));
  report.addRatio("d", 0, atMost(1.2));
  EXPECT_EQ(report.text(),
            "goal a: ratio 0.900x against limit <= 1.2x, holds\n"
            "goal b: holds; all\n"
            "goal c: ratio 1.300x against limit <= 1.2x, misses\n"
            "goal d: not measured; no figures to compare\n"
            "note: a note\n"
            "goals: 2 hold, 1 miss, 1 not measured\n");
}

}  // namespace
}  // namespace bench
}  // namespace quorin
