// SPDX-License-Identifier: Apache-2.0
// What every receiver under test hands each datagram to, on its receiving
// thread.
#ifndef QUORIN_BENCH_COMPARE_RECEIVERS_DATAGRAM_SINK_H
#define QUORIN_BENCH_COMPARE_RECEIVERS_DATAGRAM_SINK_H

#include <cstddef>
#include <cstdint>

namespace quorin {
namespace bench {
namespace compare {

// Called once per datagram of 1 byte or more. `sequence` is the RTP sequence
// number the receiver read (for the wrapper: the buffer's integer slot).
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  virtual void onDatagram(uint32_t sequence, const uint8_t* data, size_t length) = 0;
};

// Bytes 2 and 3, most significant first: what the receivers other than the
// wrapper compute themselves, so that every callback does the same work.
inline uint32_t sequenceOf(const uint8_t* data, size_t length) {
  return length >= 4 ? (static_cast<uint32_t>(data[2]) << 8) | data[3] : 0;
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_RECEIVERS_DATAGRAM_SINK_H
