// SPDX-License-Identifier: Apache-2.0
// Which of the library's warning and error lines reach the terminal while a
// run goes on. A stranger's datagrams can make the library log an error each,
// so a stranger must not decide how much lands on the terminal: each distinct
// message shows at once, then at most once per period with the count of the
// repeats it stands for, and the table of distinct messages is bounded, those
// past it sharing one line of counts. Not synchronised: the library's threads
// feed it and the main thread takes its lines, under the caller's lock.
#ifndef QUORIN_TOOLS_RTP_PROBE_REPORT_LOG_ECHO_H
#define QUORIN_TOOLS_RTP_PROBE_REPORT_LOG_ECHO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace rtp_probe {

// A message of the log as one line of printable ASCII: without its newline,
// other bytes shown as '?', cut after LogEcho::kMessageBytes.
std::string logLineText(const char* message);

// The library writes a line that repeats within a second once a second, the
// next one it writes ending in " [N repeats left out]". Takes that ending off
// `text` and returns N; 0 for a line without it.
uint64_t takeLeftOut(std::string* text);

class LogEcho {
 public:
  static constexpr size_t kDefaultMessages = 64;
  static constexpr int64_t kDefaultPeriodNs = 1000000000;
  // Longer messages are cut to this many bytes, for the table and the line.
  static constexpr size_t kMessageBytes = 300;

  explicit LogEcho(size_t maxMessages = kDefaultMessages, int64_t periodNs = kDefaultPeriodNs);

  // A line of the library (`error`: error priority or above, else a warning),
  // as the log handed it over. One that says the library left repeats out
  // stands for them too.
  void take(bool error, const char* tag, const char* message);

  // `nowNs` below is on the monotonic clock.

  // The lines to show at `nowNs`: messages not shown yet, and the repeats of
  // those whose period since they last showed is over.
  std::vector<std::string> due(int64_t nowNs);
  // At the end of the run: whatever is still to show, period or not.
  std::vector<std::string> rest();

 private:
  struct Message {
    std::string line;
    bool shown = false;
    int64_t shownNs = 0;
    uint64_t repeats = 0;  // Since it last showed.
  };

  void collect(int64_t nowNs, bool all, std::vector<std::string>* lines);
  void collectOthers(int64_t nowNs, bool all, std::vector<std::string>* lines);

  const size_t mMaxMessages;
  const int64_t mPeriodNs;
  std::vector<Message> mMessages;  // In the order they first came.
  std::unordered_map<std::string, size_t> mIndex;
  // The lines of messages past the table.
  uint64_t mOthers = 0;
  bool mOthersShown = false;
  int64_t mOthersShownNs = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_REPORT_LOG_ECHO_H
