// SPDX-License-Identifier: Apache-2.0
#include "compare/figure_table.h"

#include <cstdio>

namespace quorin {
namespace bench {
namespace compare {
namespace {

std::string figureText(double value) {
  char text[32];
  if (value >= 1e7) {
    snprintf(text, sizeof(text), "%.2fM", value / 1e6);
  } else if (value >= 1e4) {
    snprintf(text, sizeof(text), "%.1fk", value / 1e3);
  } else if (value >= 100) {
    snprintf(text, sizeof(text), "%.0f", value);
  } else {
    snprintf(text, sizeof(text), "%.3g", value);
  }
  return text;
}

constexpr const char* kRowFormat = "%-28s %-20s %-10s %9s %9s %9s %8s\n";

}  // namespace

std::string ratioText(double ratio) {
  char text[32];
  snprintf(text, sizeof(text), "%.2fx", ratio);
  return text;
}

void FigureTable::addRow(const std::string& measure, const std::string& subject,
                         const std::string& unit, const Spread& spread, double ratio) {
  mRows.push_back(Row{measure, subject, unit, spread, ratio, false});
}

void FigureTable::addSeparator() { mRows.push_back(Row{"", "", "", Spread(), kNoRatio, true}); }

void FigureTable::print() const {
  printf(kRowFormat, "measure", "subject", "unit", "median", "min", "max", "ratio");
  for (const Row& row : mRows) {
    if (row.separator) {
      printf("\n");
      continue;
    }
    const std::string ratio = row.ratio == kNoRatio ? "-" : ratioText(row.ratio);
    printf(kRowFormat, row.measure.c_str(), row.subject.c_str(), row.unit.c_str(),
           figureText(row.spread.median).c_str(), figureText(row.spread.min).c_str(),
           figureText(row.spread.max).c_str(), ratio.c_str());
  }
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
