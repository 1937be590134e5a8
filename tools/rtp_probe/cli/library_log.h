// SPDX-License-Identifier: Apache-2.0
// The probe's sink for its library's log. The library logs on its own threads
// (the receive thread, the senders) and a remote sender decides how often, so
// the sink only counts, writes --log's file and keeps the lines meant for the
// terminal; the run's main thread shows those between its packets, so that a
// slow terminal never stalls the receive thread and no line breaks the status
// line. Informational lines are dropped unless --verbose or --log asks for
// every line.
#ifndef QUORIN_TOOLS_RTP_PROBE_CLI_LIBRARY_LOG_H
#define QUORIN_TOOLS_RTP_PROBE_CLI_LIBRARY_LOG_H

#include <quorin/log_sink.h>

#include "report/log_echo.h"
#include "report/probe_report.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtp_probe {

struct LibraryLogSettings {
  bool quiet = false;    // No line on the terminal.
  bool verbose = false;  // Every line on standard error as it comes.
  std::string path;      // Every line to this file as well; empty: none.
  // What the file and the terminal each take of every-line output; past it
  // lines are counted and left out, so that a flood of bad datagrams can
  // fill neither a disk nor a scrollback.
  uint64_t maxWrittenBytes = uint64_t{64} << 20;
};

class LibraryLog {
 public:
  // Opens the file and installs the sink. Nothing, with the reason in
  // `problem`, when the file cannot be made.
  static std::unique_ptr<LibraryLog> install(const LibraryLogSettings& settings,
                                             std::string* problem);
  // Puts back the sink it replaced. The library's objects must be gone.
  ~LibraryLog();
  LibraryLog(const LibraryLog&) = delete;
  LibraryLog& operator=(const LibraryLog&) = delete;

  // The warnings and errors to show now (main thread).
  std::vector<std::string> dueLines();
  // At the run's end: the repeats still untold, and what the limits left out.
  std::vector<std::string> finalLines();
  LibraryLogFigures figures() const;
  // Writes out and closes the file; false when a write failed.
  bool closeFile();

 private:
  LibraryLog(const LibraryLogSettings& settings, FILE* file);
  static void sink(void* context, int prio, const char* tag, const char* message);
  void take(int prio, const char* tag, const char* message);
  void writeToFile(const std::string& line, bool fatal);
  bool mayWriteToTerminal(size_t bytes);
  std::string untoldBeforeTheEnd();

  const LibraryLogSettings mSettings;
  const bool mEcho;
  quorin_log_sink_fn mPreviousSink = nullptr;

  mutable std::mutex mMutex;
  LibraryLogFigures mFigures;
  LogEcho mEchoes;
  FILE* mFile;
  bool mFileFailed = false;
  uint64_t mFileBytes = 0;
  uint64_t mFileLeftOut = 0;
  uint64_t mTerminalBytes = 0;
  uint64_t mTerminalLeftOut = 0;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_CLI_LIBRARY_LOG_H
