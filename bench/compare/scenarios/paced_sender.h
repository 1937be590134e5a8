// SPDX-License-Identifier: Apache-2.0
// Paced loopback senders: datagrams at fixed intervals, either stamped with
// their send time (for one-way latency), spread over many ports, or in bursts.
#ifndef QUORIN_BENCH_COMPARE_SCENARIOS_PACED_SENDER_H
#define QUORIN_BENCH_COMPARE_SCENARIOS_PACED_SENDER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorin {
namespace bench {
namespace compare {

// Where the send time (CLOCK_MONOTONIC ns, host order) sits in the payload:
// after the 4 header bytes that carry the sequence number.
constexpr size_t kStampOffset = 8;
constexpr size_t kMinStampedSize = kStampOffset + sizeof(int64_t);

// Sends `count` stamped datagrams of `size` (>= kMinStampedSize) bytes to the
// loopback `port`, one every `intervalNs`, on the calling thread.
void sendStamped(uint16_t port, size_t count, size_t size, int64_t intervalNs);

// Every `intervalNs`, one datagram of `size` bytes to each loopback port in
// `ports`, `rounds` times, on the calling thread.
void sendRoundRobin(const std::vector<uint16_t>& ports, size_t rounds, size_t size,
                    int64_t intervalNs);

// Every `intervalNs`, `perBurst` datagrams of `size` bytes to the loopback
// `port`, back to back as a video frame's packets arrive, `bursts` times, on
// the calling thread: `segmented`, in one send the kernel cuts into the
// datagrams (where it offers that), else one send per datagram.
// REQUIRES: perBurst * size <= 65507 and perBurst <= 64. The first burst
// leaves one interval after the call; sequence numbers go on from
// `firstSequence`.
void sendBursts(uint16_t port, size_t bursts, size_t perBurst, size_t size, int64_t intervalNs,
                uint16_t firstSequence, bool segmented);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_SCENARIOS_PACED_SENDER_H
