// SPDX-License-Identifier: Apache-2.0
// How every bench says whether its goals hold: one line per goal in one form,
//   goal <what>: ratio 1.003x against limit <= 1.05x, holds
//   goal <what>: 1.067 system calls/datagram against limit <= 1.1, misses
//   goal <what>: holds; <the figures that decide it>
//   goal <what>: not measured; <why>
// then the notes, then how many goals hold, miss and were not measured. A
// bench prints its goals and does not fail on them: a loaded machine misses
// goals that a quiet one holds.
#ifndef QUORIN_BENCH_REPORT_GOAL_REPORT_H
#define QUORIN_BENCH_REPORT_GOAL_REPORT_H

#include <string>
#include <vector>

namespace quorin {
namespace bench {

// The side of its limit that a measured figure must stay on.
struct Limit {
  enum Side { kAtMost, kAtLeast };
  Side side;
  double value;

  bool admits(double figure) const { return side == kAtMost ? figure <= value : figure >= value; }
};

inline Limit atMost(double value) { return Limit{Limit::kAtMost, value}; }
inline Limit atLeast(double value) { return Limit{Limit::kAtLeast, value}; }

class GoalReport {
 public:
  // A ratio of two figures measured in the same run. One that is not a
  // positive number (a side without figures, a floor of zero) is reported as
  // not measured: it must not pass for a ratio that holds.
  void addRatio(const std::string& goal, double ratio, Limit limit,
                const std::string& details = "");
  // A figure that is not a ratio, followed by `unit`.
  void addFigure(const std::string& goal, double figure, const std::string& unit, Limit limit,
                 const std::string& details = "");
  // A goal that holds or misses as a whole.
  void addCheck(const std::string& goal, bool holds, const std::string& figures);
  void addUnmeasured(const std::string& goal, const std::string& why);
  // A figure worth showing next to the goals that is not one of them.
  void addNote(const std::string& note);

  // Every line, as print writes them.
  std::string text() const;
  void print() const;

 private:
  enum class Verdict { kHolds, kMisses, kNotMeasured };
  struct Goal {
    std::string text;
    std::string measured;  // empty for checks and unmeasured goals
    Verdict verdict;
    std::string details;
  };
  void addMeasured(const std::string& goal, const std::string& measured, bool holds,
                   const std::string& details);

  std::vector<Goal> mGoals;
  std::vector<std::string> mNotes;
};

}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_REPORT_GOAL_REPORT_H
