// The comparison bench's output: one table of medians with their spread and
// a ratio against the floor, then one line per goal.
#ifndef QUORIN_BENCH_COMPARE_FIGURE_TABLE_H
#define QUORIN_BENCH_COMPARE_FIGURE_TABLE_H

#include "compare/measure/spread.h"

#include <string>
#include <vector>

namespace quorin {
namespace bench {
namespace compare {

// Marks a row without a ratio (the floor itself, or a figure with no floor).
constexpr double kNoRatio = -1;

class FigureTable {
 public:
  void addRow(const std::string& measure, const std::string& subject, const std::string& unit,
              const Spread& spread, double ratio);
  void addSeparator();
  void print() const;

 private:
  struct Row {
    std::string measure;
    std::string subject;
    std::string unit;
    Spread spread;
    double ratio;
    bool separator;
  };
  std::vector<Row> mRows;
};

class GoalReport {
 public:
  void add(const std::string& goal, bool holds, const std::string& figures);
  // A figure worth showing next to the goals that is not one of them.
  void addNote(const std::string& note);
  void print() const;

 private:
  struct Goal {
    std::string text;
    bool holds;
    std::string figures;
  };
  std::vector<Goal> mGoals;
  std::vector<std::string> mNotes;
};

// "1.23x"
std::string ratioText(double ratio);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_FIGURE_TABLE_H
