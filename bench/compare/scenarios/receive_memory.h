// SPDX-License-Identifier: Apache-2.0
// The heap a receiving object holds once its buffers are in use: objects
// that adopt loopback sockets, each with its receive thread running and a few
// reads behind it, measured by the allocator's own figures.
#ifndef QUORIN_BENCH_COMPARE_SCENARIOS_RECEIVE_MEMORY_H
#define QUORIN_BENCH_COMPARE_SCENARIOS_RECEIVE_MEMORY_H

#include <cstddef>

namespace quorin {
namespace bench {
namespace compare {

// Bytes of heap per object, all it holds (the object itself, its receive
// thread's buffers and records), after each received full reads of 1200-byte
// datagrams and, with `coalesced`, a coalesced frame of 30; 0 when the
// datagrams did not all arrive.
double measureReceiveMemory(size_t objects, bool coalesced);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_SCENARIOS_RECEIVE_MEMORY_H
