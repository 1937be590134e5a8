// SPDX-License-Identifier: Apache-2.0
#include "cli/option_checks.h"

#include "session/endpoint.h"
#include "stats/e_model.h"
#include "stats/payload_clock_rates.h"

#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rtp_probe {
namespace {

std::string checkWholeNumber(const std::string& text, long long low, long long high) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE) {
    return inQuotes(text) + " is not a whole number";
  }
  if (value < low || value > high) {
    return inQuotes(text) + " is outside " + std::to_string(low) + ".." + std::to_string(high);
  }
  return std::string();
}

std::string checkNumberWithin(const std::string& text, double low, double high) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(value)) {
    return inQuotes(text) + " is not a number";
  }
  if (value < low || value > high) {
    return inQuotes(text) + " is outside " + numberText(low) + ".." + numberText(high);
  }
  return std::string();
}

std::string checkInterface(const std::string& text) {
  if (text.empty() || text.size() >= IF_NAMESIZE)
    return inQuotes(text) + " is not an interface name";
  if (if_nametoindex(text.c_str()) == 0) return inQuotes(text) + ": no such interface";
  return std::string();
}

// The file itself when it exists, else the directory it would be made in.
std::string checkWritable(const std::string& path) {
  if (path.empty()) return inQuotes(path) + " is not a file name";
  if (access(path.c_str(), F_OK) == 0) {
    if (access(path.c_str(), W_OK) != 0) return inQuotes(path) + ": " + strerror(errno);
    return std::string();
  }
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (access(directory.c_str(), W_OK) != 0) return inQuotes(path) + ": " + strerror(errno);
  return std::string();
}

CLI::Validator validatorOf(const std::function<std::string(const std::string&)>& check) {
  return CLI::Validator([check](std::string& text) { return check(text); }, "");
}

}  // namespace

std::string inQuotes(const std::string& value) { return "'" + value + "'"; }

std::string numberText(double value) {
  char text[32];
  snprintf(text, sizeof(text), "%.10g", value);
  return text;
}

CLI::Validator wholeNumber(long long low, long long high) {
  return validatorOf(
      [low, high](const std::string& text) { return checkWholeNumber(text, low, high); });
}

CLI::Validator numberWithin(double low, double high) {
  return validatorOf(
      [low, high](const std::string& text) { return checkNumberWithin(text, low, high); });
}

CLI::Validator endpointText() {
  return validatorOf([](const std::string& text) {
    std::string problem;
    if (checkEndpointText(text, &problem)) return std::string();
    return inQuotes(text) + ": " + problem;
  });
}

CLI::Validator existingInterface() { return validatorOf(checkInterface); }

CLI::Validator clockRateText() {
  return validatorOf([](const std::string& text) {
    std::string problem;
    if (parseClockRateOverride(text, &problem)) return std::string();
    return inQuotes(text) + ": " + problem;
  });
}

CLI::Validator codecImpairmentText() {
  return validatorOf([](const std::string& text) {
    std::string problem;
    if (parseCodecImpairment(text, &problem)) return std::string();
    return inQuotes(text) + ": " + problem;
  });
}

CLI::Validator writableFile() { return validatorOf(checkWritable); }

}  // namespace rtp_probe
