// SPDX-License-Identifier: Apache-2.0
// Checks of option values as the user typed them. Each returns an empty text
// for a good value and otherwise what is wrong with it, starting with the value
// in quotes, so that the parser's error line names option and value together.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_OPTION_CHECKS_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_OPTION_CHECKS_H

#include <CLI/CLI.hpp>

#include <string>

namespace rtp_probe {

std::string inQuotes(const std::string& value);

// A whole number in [low, high].
CLI::Validator wholeNumber(long long low, long long high);
// A finite number in [low, high].
CLI::Validator numberWithin(double low, double high);
// ADDR:PORT or HOST:PORT in a form resolveEndpoint takes; the name is looked
// up later, once.
CLI::Validator endpointText();
// The name of an interface that exists.
CLI::Validator existingInterface();
// PT=HZ, a payload type's clock rate.
CLI::Validator clockRateText();
// "PT=IE,BPL", as parseCodecImpairment reads it.
CLI::Validator codecImpairmentText();
// A file that can be created or replaced.
CLI::Validator writableFile();

// How a number is printed in an error: 0.01, 3600, 2592000.
std::string numberText(double value);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_OPTION_CHECKS_H
