// SPDX-License-Identifier: Apache-2.0
#include "report/goal_report.h"

#include <cmath>
#include <cstdio>

namespace quorin {
namespace bench {
namespace {

// Measured figures with three decimals: 1.003x, 0.200x, 1.067.
std::string figureText(double value) {
  char text[64];
  snprintf(text, sizeof(text), "%.3f", value);
  return text;
}

// Limits as they are set: 1.05, 0.35, 2.
std::string limitText(Limit limit, const std::string& unit) {
  char text[64];
  snprintf(text, sizeof(text), "%s %g%s", limit.side == Limit::kAtMost ? "<=" : ">=", limit.value,
           unit.c_str());
  return text;
}

const char* verdictText(bool holds) { return holds ? "holds" : "misses"; }

}  // namespace

void GoalReport::addRatio(const std::string& goal, double ratio, Limit limit,
                          const std::string& details) {
  if (!(ratio > 0) || !std::isfinite(ratio)) {
    addUnmeasured(goal, details.empty() ? "no figures to compare" : details);
    return;
  }
  addMeasured(goal, "ratio " + figureText(ratio) + "x against limit " + limitText(limit, "x"),
              limit.admits(ratio), details);
}

void GoalReport::addFigure(const std::string& goal, double figure, const std::string& unit,
                           Limit limit, const std::string& details) {
  if (!std::isfinite(figure)) {
    addUnmeasured(goal, details.empty() ? "no figure" : details);
    return;
  }
  addMeasured(goal, figureText(figure) + " " + unit + " against limit " + limitText(limit, ""),
              limit.admits(figure), details);
}

void GoalReport::addMeasured(const std::string& goal, const std::string& measured, bool holds,
                             const std::string& details) {
  mGoals.push_back(Goal{goal, measured, holds ? Verdict::kHolds : Verdict::kMisses, details});
}

void GoalReport::addCheck(const std::string& goal, bool holds, const std::string& figures) {
  mGoals.push_back(Goal{goal, "", holds ? Verdict::kHolds : Verdict::kMisses, figures});
}

void GoalReport::addUnmeasured(const std::string& goal, const std::string& why) {
  mGoals.push_back(Goal{goal, "", Verdict::kNotMeasured, why});
}

void GoalReport::addNote(const std::string& note) { mNotes.push_back(note); }

std::string GoalReport::text() const {
  std::string text;
  int held = 0;
  int missed = 0;
  int unmeasured = 0;
  for (const Goal& goal : mGoals) {
    text += "goal " + goal.text + ": ";
    if (!goal.measured.empty()) text += goal.measured + ", ";
    if (goal.verdict == Verdict::kNotMeasured) {
      text += "not measured";
      ++unmeasured;
    } else {
      const bool holds = goal.verdict == Verdict::kHolds;
      text += verdictText(holds);
      ++(holds ? held : missed);
    }
    if (!goal.details.empty()) text += "; " + goal.details;
    text += "\n";
  }
  for (const std::string& note : mNotes) text += "note: " + note + "\n";
  text += "goals: " + std::to_string(held) + " hold, " + std::to_string(missed) + " miss, " +
          std::to_string(unmeasured) + " not measured\n";
  return text;
}

void GoalReport::print() const { fputs(text().c_str(), stdout); }

}  // namespace bench
}  // namespace quorin
