// SPDX-License-Identifier: Apache-2.0
// A pcap or pcapng file as the source of a run's datagrams, in place of a
// socket: read a megabyte at a time into a buffer whose records are taken in
// place, with no system call and no copy per record, each frame taken down to
// its UDP datagram, with the capture's timestamp as its arrival time. The
// file is untrusted: the format's reader checks each record's lengths
// against the file, the frame parser checks the headers against the record,
// and damage ends the reading with the byte offset where the record that
// could not be read began, counted from the lengths of those before it.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_CAPTURE_READER_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_CAPTURE_READER_H

#include "stats/capture_figures.h"
#include "stats/receive_statistics.h"
#include "wire/capture_file_format.h"
#include "wire/captured_frame.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace rtp_probe {

// One UDP datagram of the capture; `datagram.data` stays valid until the
// next read.
struct CapturedDatagram {
  FrameAddress source;
  FrameAddress destination;
  uint8_t trafficClass = 0;
  // Its payload, its length on the wire as `originalSize` when the snap
  // length cut it, and the capture's timestamp (wall clock, ns).
  Datagram datagram;
};

class CaptureReader {
 public:
  // Nothing, with the reason in `problem` (naming the file), when the file
  // cannot be opened, is no capture this reads (with the byte offset of what
  // is wrong), or has a link layer the parser does not read.
  static std::unique_ptr<CaptureReader> open(const std::string& path, std::string* problem);
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // libpcap's name of the file's link type: "EN10MB", "LINUX_SLL2", ...
  const std::string& linkTypeName() const { return mLinkTypeName; }

  // The next UDP datagram; nothing at the end of the file or where it is
  // damaged (see damage()). Other frames are counted in figures().
  std::optional<CapturedDatagram> next();
  // Empty after a clean end; else "byte offset N: " and what is wrong there.
  const std::string& damage() const { return mDamage; }
  const CaptureFigures& figures() const { return mFigures; }

 private:
  enum class Step { kRecord, kOther, kEnd, kDamaged };

  explicit CaptureReader(int fd);
  // One step of the format's reader over the bytes at hand, reading more
  // where it needs them; at kDamaged, damage() says what and where.
  Step step(bool header, CaptureRecord* record);
  // Whether `needed` bytes from the current position are at hand, read in
  // when they were not; false at the end of the file or a failed read.
  bool have(size_t needed);
  void count(FrameKind kind, bool cutShort);

  const int mFd;
  CaptureFileFormat mFormat;
  LinkLayer mLink = LinkLayer::kEthernet;
  std::string mLinkTypeName;
  std::unique_ptr<uint8_t[]> mBuffer;
  size_t mCapacity = 0;
  size_t mBegin = 0;    // The current position's place in mBuffer.
  size_t mEnd = 0;      // The end of what was read.
  int64_t mOffset = 0;  // The current position in the file.
  bool mAtEnd = false;
  int mReadError = 0;
  CaptureFigures mFigures;
  std::string mDamage;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_CAPTURE_READER_H
