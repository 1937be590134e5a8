// SPDX-License-Identifier: Apache-2.0
// The comparison bench's table: one row per figure, its median with the
// spread over repetitions and a ratio against the floor.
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

// "1.23x"
std::string ratioText(double ratio);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_FIGURE_TABLE_H
