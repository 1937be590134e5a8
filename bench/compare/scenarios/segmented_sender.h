// SPDX-License-Identifier: Apache-2.0
// A loopback sender that hands the kernel a whole frame in one send, cut into
// datagrams of one size (UDP GSO), as writeSockBatch sends a frame whose
// packets share a size.
#ifndef QUORIN_BENCH_COMPARE_SCENARIOS_SEGMENTED_SENDER_H
#define QUORIN_BENCH_COMPARE_SCENARIOS_SEGMENTED_SENDER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin {
namespace bench {
namespace compare {

class SegmentedSender {
 public:
  // Connected to the IPv4 loopback `port`, cutting at `segment` bytes (0: a
  // sender of one datagram per send). Aborts the bench when the socket cannot
  // be made.
  SegmentedSender(uint16_t port, size_t segment);
  ~SegmentedSender();
  SegmentedSender(const SegmentedSender&) = delete;
  SegmentedSender& operator=(const SegmentedSender&) = delete;

  // Whether the kernel takes segmented sends; without, each datagram of a
  // frame goes in a send of its own.
  bool segments() const { return mSegments; }
  // One frame: its datagrams back to back in `bytes`, the last one possibly
  // shorter. False when the send failed.
  bool send(const std::vector<uint8_t>& bytes) const;
  // One datagram on its own.
  bool sendDatagram(const uint8_t* data, size_t size) const;

 private:
  int mFd;
  size_t mSegment;
  bool mSegments;
};

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_SCENARIOS_SEGMENTED_SENDER_H
