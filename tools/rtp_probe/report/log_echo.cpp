// SPDX-License-Identifier: Apache-2.0
#include "report/log_echo.h"

#include <cctype>
#include <cstring>

namespace rtp_probe {
namespace {

std::string timesText(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " more time" : " more times");
}

}  // namespace

// Whatever the message holds, one line on a terminal and valid in JSON.
std::string logLineText(const char* message) {
  size_t length = strlen(message);
  while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == '\r')) --length;
  const bool cut = length > LogEcho::kMessageBytes;
  std::string text(message, cut ? LogEcho::kMessageBytes : length);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) c = '?';
  }
  if (cut) text += "...";
  return text;
}

uint64_t takeLeftOut(std::string* text) {
  static constexpr char kEnd[] = " repeats left out]";
  constexpr size_t kEndLength = sizeof(kEnd) - 1;
  if (text->size() <= kEndLength ||
      text->compare(text->size() - kEndLength, kEndLength, kEnd) != 0) {
    return 0;
  }
  const size_t digitsEnd = text->size() - kEndLength;
  size_t digitsStart = digitsEnd;
  while (digitsStart > 0 && isdigit(static_cast<unsigned char>((*text)[digitsStart - 1]))) {
    --digitsStart;
  }
  // Twenty digits or more could overflow: no library count comes near.
  if (digitsStart == digitsEnd || digitsEnd - digitsStart > 19 || digitsStart < 2 ||
      text->compare(digitsStart - 2, 2, " [") != 0) {
    return 0;
  }
  const uint64_t count = std::stoull(text->substr(digitsStart, digitsEnd - digitsStart));
  text->erase(digitsStart - 2);
  return count;
}

LogEcho::LogEcho(size_t maxMessages, int64_t periodNs)
    : mMaxMessages(maxMessages), mPeriodNs(periodNs) {}

void LogEcho::take(bool error, const char* tag, const char* message) {
  std::string text = logLineText(message);
  const uint64_t leftOut = takeLeftOut(&text);
  std::string line = std::string("rtp-probe: library ") + (error ? "error " : "warning ") +
                     logLineText(tag) + ": " + text;
  const auto known = mIndex.find(line);
  if (known != mIndex.end()) {
    mMessages[known->second].repeats += 1 + leftOut;
    return;
  }
  if (mMessages.size() >= mMaxMessages) {
    mOthers += 1 + leftOut;
    return;
  }
  mIndex.emplace(line, mMessages.size());
  Message entry;
  entry.line = std::move(line);
  entry.repeats = leftOut;
  mMessages.push_back(std::move(entry));
}

std::vector<std::string> LogEcho::due(int64_t nowNs) {
  std::vector<std::string> lines;
  collect(nowNs, /*all=*/false, &lines);
  return lines;
}

std::vector<std::string> LogEcho::rest() {
  std::vector<std::string> lines;
  collect(0, /*all=*/true, &lines);
  return lines;
}

void LogEcho::collect(int64_t nowNs, bool all, std::vector<std::string>* lines) {
  for (Message& message : mMessages) {
    if (!message.shown) {
      lines->push_back(message.line);
      message.shown = true;
      message.shownNs = nowNs;
      // Its repeats so far wait for the period, unless the run is over.
      if (!all) continue;
    }
    if (message.repeats == 0 || (!all && nowNs - message.shownNs < mPeriodNs)) continue;
    lines->push_back(message.line + " (repeated " + timesText(message.repeats) + ")");
    message.repeats = 0;
    message.shownNs = nowNs;
  }
  collectOthers(nowNs, all, lines);
}

void LogEcho::collectOthers(int64_t nowNs, bool all, std::vector<std::string>* lines) {
  if (mOthers == 0) return;
  if (!all && mOthersShown && nowNs - mOthersShownNs < mPeriodNs) return;
  lines->push_back("rtp-probe: library: " + std::to_string(mOthers) +
                   " warnings and errors of further messages, past the " +
                   std::to_string(mMaxMessages) + " shown one by one (--log keeps every line)");
  mOthers = 0;
  mOthersShown = true;
  mOthersShownNs = nowNs;
}

}  // namespace rtp_probe
