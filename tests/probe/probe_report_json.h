// SPDX-License-Identifier: Apache-2.0
// The JSON report a probe run printed, as a test reads it.
#ifndef QUORIN_TESTS_PROBE_PROBE_REPORT_JSON_H
#define QUORIN_TESTS_PROBE_PROBE_REPORT_JSON_H

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"

namespace quorin {
namespace test {

// The whole of standard output as one JSON object; a run that printed
// anything else fails the test, with both of its outputs to show why.
inline nlohmann::json wholeReport(const ProbeOutcome& outcome) {
  nlohmann::json report = nlohmann::json::parse(outcome.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(report.is_object()) << "stdout: " << outcome.out << "\nstderr: " << outcome.err;
  return report;
}

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_PROBE_PROBE_REPORT_JSON_H
