// SPDX-License-Identifier: Apache-2.0
#include "support/batch_frame.h"

#include "support/patterned_buffer.h"

namespace quorin {
namespace test {

Frame patternedFrame(const std::vector<size_t>& sizes, int32_t firstSlot) {
  Frame frame;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const size_t offset = i % 256;  // patternByte differs within 256 positions
    frame.push_back(
        patternedBuffer(offset + sizes[i], offset, sizes[i], firstSlot + static_cast<int32_t>(i)));
  }
  return frame;
}

std::vector<size_t> frameSizes(size_t count, size_t size, size_t lastSize) {
  std::vector<size_t> sizes(count, size);
  if (count > 0) sizes.back() = lastSize;
  return sizes;
}

std::vector<std::vector<uint8_t>> validBytesOf(const Frame& frame) {
  std::vector<std::vector<uint8_t>> bytes;
  for (const auto& buffer : frame) bytes.push_back(validBytes(buffer));
  return bytes;
}

void makeRoomForFrames(UdpPeer& peer) { peer.growReceiveBuffer(8 << 20); }

std::vector<Datagram> receiveUpTo(UdpPeer& peer, size_t count, std::chrono::milliseconds quiet) {
  std::vector<Datagram> datagrams;
  while (datagrams.size() < count) {
    auto datagram = peer.receive(quiet);
    if (!datagram.has_value()) break;
    datagrams.push_back(std::move(*datagram));
  }
  return datagrams;
}

std::vector<std::vector<uint8_t>> bytesOf(const std::vector<Datagram>& datagrams) {
  std::vector<std::vector<uint8_t>> bytes;
  bytes.reserve(datagrams.size());
  for (const Datagram& datagram : datagrams) bytes.push_back(datagram.bytes);
  return bytes;
}

}  // namespace test
}  // namespace quorin
