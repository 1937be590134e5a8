// SPDX-License-Identifier: Apache-2.0
#include "session/capture_reader.h"

#include <pcap/pcap.h>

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

std::string offsetText(long offset) {
  return "byte offset " + (offset >= 0 ? std::to_string(offset) : std::string("unknown"));
}

}  // namespace

std::unique_ptr<CaptureReader> CaptureReader::open(const std::string& path, std::string* problem) {
  FILE* file = fopen(path.c_str(), "rb");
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
    // Where the next record begins: libpcap reads through the stream.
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
