// SPDX-License-Identifier: Apache-2.0
// Asio (standalone) as a peer receiver: async_receive_from into a fresh
// 4096-byte buffer per datagram, with one thread running the io_context.
#ifndef QUORIN_BENCH_COMPARE_RECEIVERS_ASIO_RECEIVER_H
#define QUORIN_BENCH_COMPARE_RECEIVERS_ASIO_RECEIVER_H

#include "compare/receivers/receiver.h"

#include <memory>

namespace quorin {
namespace bench {
namespace compare {

std::unique_ptr<Receiver> makeAsioReceiver();

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_RECEIVERS_ASIO_RECEIVER_H
