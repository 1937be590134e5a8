// SPDX-License-Identifier: Apache-2.0
// A pcap or pcapng file as the source of a run's datagrams, in place of a
// socket: read with libpcap record by record, each frame taken down to its
// UDP datagram, with the capture's timestamp as its arrival time. The file is
// read a megabyte at a time, with no system call per record. The file
// is untrusted: libpcap checks each record's lengths against the file, the
// frame parser checks the headers against the record, and damage ends the
// reading with the byte offset where the record that could not be read began.
#ifndef QUORIN_TOOLS_RTP_PROBE_SESSION_CAPTURE_READER_H
#define QUORIN_TOOLS_RTP_PROBE_SESSION_CAPTURE_READER_H

#include "stats/capture_figures.h"
#include "stats/receive_statistics.h"
#include "wire/captured_frame.h"

#include <cstdint>
#include <cstdio>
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
  // cannot be opened, is no capture libpcap reads (byte offset 0), or has a
  // link layer the parser does not read.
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
  CaptureReader(void* pcap, FILE* file, LinkLayer link, std::string linkTypeName);
  void count(FrameKind kind, bool cutShort);

  void* mPcap;  // pcap_t, whose header stays out of the run's includes.
  FILE* mFile;  // Owned by mPcap; its position is the offset of each record.
  const LinkLayer mLink;
  const std::string mLinkTypeName;
  CaptureFigures mFigures;
  std::string mDamage;
};

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_SESSION_CAPTURE_READER_H
