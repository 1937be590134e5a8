// SPDX-License-Identifier: Apache-2.0
#include "session/capture_reader.h"

#include <pcap/pcap.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace rtp_probe {
namespace {

pcap_t* handleOf(void* pcap) { return static_cast<pcap_t*>(pcap); }

std::optional<LinkLayer> linkLayerOf(int linkType) {
  switch (linkType) {
    case DLT_NULL:
      return LinkLayer::kNull;
    case DLT_LOOP:
      return LinkLayer::kLoop;
    case DLT_EN10MB:
      return LinkLayer::kEthernet;
    case DLT_RAW:
      return LinkLayer::kRawIp;
    case DLT_IPV4:
      return LinkLayer::kIpv4;
    case DLT_IPV6:
      return LinkLayer::kIpv6;
    case DLT_LINUX_SLL:
      return LinkLayer::kLinuxSll;
    case DLT_LINUX_SLL2:
      return LinkLayer::kLinuxSll2;
    default:
      return std::nullopt;
  }
}

std::string linkTypeNameOf(int linkType) {
  const char* name = pcap_datalink_val_to_name(linkType);
  return name != nullptr ? name : "DLT " + std::to_string(linkType);
}

// A capture's seconds may be anything a file says: past what nanoseconds
// hold, the time saturates rather than wrapping.
int64_t timestampNs(const timeval& stamp) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(stamp.tv_sec), 1000000000, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(stamp.tv_usec), &ns)) {
    return stamp.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

// libpcap reads the capture through a stream of ours: one read of the file
// fills a buffer of this size, where a plain stream would read 4 KiB at a
// time, and the stream's position, which damage reports name, is the count
// of bytes it has handed on, where a plain stream would ask the system for
// it with each record.
constexpr size_t kReadSize = size_t{1} << 20;

struct CaptureFile {
  int fd = -1;
  int64_t delivered = 0;  // Bytes read from the file so far.
  // The stream's buffer: one of the stream's own would be of its own size.
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReadSize);
};

ssize_t readCaptureFile(void* cookie, char* buffer, size_t size) {
  auto* file = static_cast<CaptureFile*>(cookie);
  for (;;) {
    const ssize_t got = read(file->fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) file->delivered += got;
    return got;
  }
}

// Only the question where the stream is: libpcap never moves in the file.
int seekCaptureFile(void* cookie, off64_t* offset, int whence) {
  const auto* file = static_cast<const CaptureFile*>(cookie);
  if (whence != SEEK_CUR || *offset != 0) {
    errno = ESPIPE;
    return -1;
  }
  *offset = file->delivered;
  return 0;
}

int closeCaptureFile(void* cookie) {
  auto* file = static_cast<CaptureFile*>(cookie);
  const int closed = close(file->fd);
  delete file;
  return closed;
}

FILE* openCaptureFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* cookie = new CaptureFile;
  cookie->fd = fd;
  const cookie_io_functions_t functions = {readCaptureFile, nullptr, seekCaptureFile,
                                           closeCaptureFile};
  FILE* file = fopencookie(cookie, "rb", functions);
  if (file == nullptr) {
    const int error = errno;
    closeCaptureFile(cookie);
    errno = error;
    return nullptr;
  }
  if (setvbuf(file, cookie->buffer.get(), _IOFBF, kReadSize) != 0) {
    fclose(file);
    errno = ENOMEM;
    return nullptr;
  }
  return file;
}

std::string offsetText(long offset) {
  return "byte offset " + (offset >= 0 ? std::to_string(offset) : std::string("unknown"));
}

}  // namespace

std::unique_ptr<CaptureReader> CaptureReader::open(const std::string& path, std::string* problem) {
  FILE* file = openCaptureFile(path);
  if (file == nullptr) {
    *problem = path + ": " + strerror(errno);
    return nullptr;
  }
  char error[PCAP_ERRBUF_SIZE] = {};
  // Nanoseconds whatever the file's resolution, so that no arrival loses
  // what the capture kept.
  pcap_t* pcap = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, error);
  if (pcap == nullptr) {
    fclose(file);
    *problem = path + ": " + offsetText(0) + ": " + error;
    return nullptr;
  }
  const int linkType = pcap_datalink(pcap);
  const std::optional<LinkLayer> link = linkLayerOf(linkType);
  if (!link) {
    pcap_close(pcap);
    *problem = path + ": link type " + linkTypeNameOf(linkType) +
               " is none that rtp-probe reads (Ethernet, Linux cooked, loopback, raw IP)";
    return nullptr;
  }
  return std::unique_ptr<CaptureReader>(
      new CaptureReader(pcap, file, *link, linkTypeNameOf(linkType)));
}

CaptureReader::CaptureReader(void* pcap, FILE* file, LinkLayer link, std::string linkTypeName)
    : mPcap(pcap), mFile(file), mLink(link), mLinkTypeName(std::move(linkTypeName)) {}

CaptureReader::~CaptureReader() { pcap_close(handleOf(mPcap)); }

std::optional<CapturedDatagram> CaptureReader::next() {
  for (;;) {
    // Where the next record begins: libpcap reads through the stream, whose
    // position costs no system call.
    const long offset = ftell(mFile);
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int status = pcap_next_ex(handleOf(mPcap), &header, &data);
    if (status == PCAP_ERROR_BREAK) return std::nullopt;
    if (status != 1) {
      mDamage = offsetText(offset) + ": " + pcap_geterr(handleOf(mPcap));
      return std::nullopt;
    }
    ++mFigures.records;
    const size_t captured = header->caplen;
    const size_t wire = std::max<size_t>(header->len, captured);
    const CapturedFrame frame = parseCapturedFrame(mLink, data, captured, wire);
    // A cut that took only what follows the datagram (an Ethernet trailer)
    // lost nothing of it.
    const bool lost =
        frame.kind == FrameKind::kUdp ? frame.payloadSize < frame.payloadWireSize : captured < wire;
    count(frame.kind, lost);
    if (frame.kind != FrameKind::kUdp) continue;
    CapturedDatagram out;
    out.source = frame.source;
    out.destination = frame.destination;
    out.trafficClass = frame.trafficClass;
    out.datagram.data = frame.payload;
    out.datagram.size = frame.payloadSize;
    if (frame.payloadSize < frame.payloadWireSize)
      out.datagram.originalSize = frame.payloadWireSize;
    out.datagram.arrivalNs = timestampNs(header->ts);
    return out;
  }
}

void CaptureReader::count(FrameKind kind, bool cutShort) {
  if (cutShort) ++mFigures.truncated;
  switch (kind) {
    case FrameKind::kUdp:
      ++mFigures.udpDatagrams;
      break;
    case FrameKind::kFragment:
      ++mFigures.fragments;
      break;
    case FrameKind::kNotUdp:
      ++mFigures.notUdp;
      break;
    case FrameKind::kMalformed:
      ++mFigures.malformed;
      break;
    case FrameKind::kTruncated:
      break;
  }
}

}  // namespace rtp_probe
