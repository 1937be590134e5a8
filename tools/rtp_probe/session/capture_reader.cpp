// SPDX-License-Identifier: Apache-2.0
#include "session/capture_reader.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace rtp_probe {
namespace {

// One read fills this much of the buffer, where a stream would read 4 KiB
// at a time; a record or block longer than what is left of it moves the
// rest to the front, and one longer than the buffer grows it.
constexpr size_t kReadSize = size_t{1} << 20;

struct LinkType {
  uint32_t number;  // LINKTYPE_, as files carry it.
  LinkLayer link;
  const char* name;  // libpcap's.
};

// 12 is what files of systems whose raw IP is 12 carry for it.
constexpr LinkType kLinkTypes[] = {
    {0, LinkLayer::kNull, "NULL"},
    {1, LinkLayer::kEthernet, "EN10MB"},
    {12, LinkLayer::kRawIp, "RAW"},
    {101, LinkLayer::kRawIp, "RAW"},
    {108, LinkLayer::kLoop, "LOOP"},
    {113, LinkLayer::kLinuxSll, "LINUX_SLL"},
    {228, LinkLayer::kIpv4, "IPV4"},
    {229, LinkLayer::kIpv6, "IPV6"},
    {276, LinkLayer::kLinuxSll2, "LINUX_SLL2"},
};

std::string linkTypeNameOf(uint32_t linkType) {
  const char* name = pcap_datalink_val_to_name(static_cast<int>(linkType));
  return name != nullptr ? name : "DLT " + std::to_string(linkType);
}

std::string offsetText(int64_t offset) { return "byte offset " + std::to_string(offset); }

}  // namespace

std::unique_ptr<CaptureReader> CaptureReader::open(const std::string& path, std::string* problem) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *problem = path + ": " + strerror(errno);
    return nullptr;
  }
  std::unique_ptr<CaptureReader> reader(new CaptureReader(fd));
  CaptureRecord none;
  // A pcapng file names its link type in its first interface's block.
  for (bool header = true; header || !reader->mFormat.linkTypeKnown(); header = false) {
    const Step step = reader->step(header, &none);
    if (step == Step::kOther) continue;
    if (step == Step::kEnd) {
      reader->mDamage = offsetText(reader->mOffset) + ": no interface description block";
    }
    *problem = path + ": " + reader->mDamage;
    return nullptr;
  }
  const uint32_t linkType = reader->mFormat.linkType();
  const LinkType* known =
      std::find_if(std::begin(kLinkTypes), std::end(kLinkTypes),
                   [&](const LinkType& type) { return type.number == linkType; });
  if (known == std::end(kLinkTypes)) {
    *problem = path + ": link type " + linkTypeNameOf(linkType) +
               " is none that rtp-probe reads (Ethernet, Linux cooked, loopback, raw IP)";
    return nullptr;
  }
  reader->mLink = known->link;
  reader->mLinkTypeName = known->name;
  return reader;
}

CaptureReader::CaptureReader(int fd)
    : mFd(fd), mBuffer(std::make_unique<uint8_t[]>(kReadSize)), mCapacity(kReadSize) {}

CaptureReader::~CaptureReader() { close(mFd); }

bool CaptureReader::have(size_t needed) {
  if (mEnd - mBegin >= needed) return true;
  if (needed > mCapacity) {
    const size_t capacity = std::max(needed, 2 * mCapacity);
    auto grown = std::make_unique<uint8_t[]>(capacity);
    memcpy(grown.get(), mBuffer.get() + mBegin, mEnd - mBegin);
    mBuffer = std::move(grown);
    mCapacity = capacity;
    mEnd -= mBegin;
    mBegin = 0;
  } else if (mBegin + needed > mCapacity) {
    memmove(mBuffer.get(), mBuffer.get() + mBegin, mEnd - mBegin);
    mEnd -= mBegin;
    mBegin = 0;
  }
  while (mEnd - mBegin < needed) {
    if (mAtEnd || mReadError != 0) return false;
    const ssize_t got = read(mFd, mBuffer.get() + mEnd, mCapacity - mEnd);
    if (got < 0) {
      if (errno != EINTR) mReadError = errno;
      continue;
    }
    if (got == 0) {
      mAtEnd = true;
      continue;
    }
    mEnd += static_cast<size_t>(got);
  }
  return true;
}

CaptureReader::Step CaptureReader::step(bool header, CaptureRecord* record) {
  for (;;) {
    const uint8_t* at = mBuffer.get() + mBegin;
    const size_t held = mEnd - mBegin;
    const CaptureStep step = header ? mFormat.readHeader(at, held) : mFormat.next(at, held);
    switch (step.kind) {
      case CaptureStep::kRecord:
      case CaptureStep::kOther:
        mBegin += step.consumed;
        mOffset += static_cast<int64_t>(step.consumed);
        if (step.kind == CaptureStep::kOther) return Step::kOther;
        *record = step.record;
        return Step::kRecord;
      case CaptureStep::kDamaged:
        mDamage = offsetText(mOffset) + ": " + step.problem;
        return Step::kDamaged;
      case CaptureStep::kNeedMore:
        break;
    }
    if (have(step.needed)) continue;
    if (mReadError != 0) {
      mDamage = offsetText(mOffset) + ": " + strerror(mReadError);
      return Step::kDamaged;
    }
    // The end of the file between two records is the end of the capture.
    if (!header && mEnd == mBegin) return Step::kEnd;
    mDamage = offsetText(mOffset) + ": " + mFormat.cutShort(mEnd - mBegin, step.needed);
    return Step::kDamaged;
  }
}

std::optional<CapturedDatagram> CaptureReader::next() {
  for (;;) {
    CaptureRecord record;
    const Step step = this->step(false, &record);
    if (step == Step::kOther) continue;
    if (step != Step::kRecord) return std::nullopt;
    ++mFigures.records;
    const size_t captured = record.capturedSize;
    const size_t wire = std::max(record.wireSize, captured);
    const CapturedFrame frame = parseCapturedFrame(mLink, record.frame, captured, wire);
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
    out.datagram.arrivalNs = record.timeNs;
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
