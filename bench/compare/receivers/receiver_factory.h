// SPDX-License-Identifier: Apache-2.0
// The receivers the comparison bench knows, by kind: the one place that
// knows every receiver, so that a scenario names a kind and gets its object.
#ifndef QUORIN_BENCH_COMPARE_RECEIVERS_RECEIVER_FACTORY_H
#define QUORIN_BENCH_COMPARE_RECEIVERS_RECEIVER_FACTORY_H

#include "compare/receivers/receiver.h"

#include <memory>

namespace quorin {
namespace bench {
namespace compare {

// kSocketWrapperRxInfo: the wrapper with the arrival time and TOS on, its
// callback reading both from each buffer; kSocketWrapperSource the same with
// the sender's address too; kSocketWrapperGro the wrapper with coalesced
// receive. kRecvmmsg8*: the batch floor of the same reads
// (batch_floor_receivers.h).
enum class ReceiverKind {
  kPlainRecv,
  kRecvmmsg,
  kRecvmmsg8,
  kRecvmmsg8Info,
  kRecvmmsg8Source,
  kSocketWrapper,
  kSocketWrapperRxInfo,
  kSocketWrapperSource,
  kSocketWrapperGro,
  kLibuv,
  kAsio
};

const char* receiverName(ReceiverKind kind);
std::unique_ptr<Receiver> makeReceiver(ReceiverKind kind);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_RECEIVERS_RECEIVER_FACTORY_H
