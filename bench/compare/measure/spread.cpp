// SPDX-License-Identifier: Apache-2.0
#include "compare/measure/spread.h"

#include <algorithm>
#include <cmath>

namespace quorin {
namespace bench {
namespace compare {

Spread spreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  Spread spread;
  const size_t middle = values.size() / 2;
  spread.median =
      values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  spread.min = values.front();
  spread.max = values.back();
  return spread;
}

double percentileOf(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(fraction * static_cast<double>(values.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return values[std::min(index, values.size() - 1)];
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
