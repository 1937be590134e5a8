// SPDX-License-Identifier: Apache-2.0
// Fields as RTP and RTCP carry them: in network byte order, the most
// significant byte first, at any offset, so read and written a byte at a time.
#ifndef QUORIN_TOOLS_RTP_PROBE_WIRE_BYTE_ORDER_H
#define QUORIN_TOOLS_RTP_PROBE_WIRE_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtp_probe {

// The low `bytes` (at most 8) bytes of `value`, at `out`.
inline void putBigEndian(uint8_t* out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    out[bytes - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

inline uint64_t getBigEndian(const uint8_t* in, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

inline uint16_t get16(const uint8_t* in) { return static_cast<uint16_t>(getBigEndian(in, 2)); }
inline uint32_t get32(const uint8_t* in) { return static_cast<uint32_t>(getBigEndian(in, 4)); }

// At the end of a packet being built.
inline void appendBigEndian(std::vector<uint8_t>* out, uint64_t value, size_t bytes) {
  out->resize(out->size() + bytes);
  putBigEndian(out->data() + out->size() - bytes, value, bytes);
}

inline void append16(std::vector<uint8_t>* out, uint16_t value) { appendBigEndian(out, value, 2); }
inline void append32(std::vector<uint8_t>* out, uint32_t value) { appendBigEndian(out, value, 4); }

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_WIRE_BYTE_ORDER_H
