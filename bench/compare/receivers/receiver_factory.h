// The receivers the comparison bench knows, by kind: the one place that
// knows every receiver, so that a scenario names a kind and gets its object.
#ifndef QUORIN_BENCH_COMPARE_RECEIVERS_RECEIVER_FACTORY_H
#define QUORIN_BENCH_COMPARE_RECEIVERS_RECEIVER_FACTORY_H

#include "compare/receivers/receiver.h"

#include <memory>

namespace quorin {
namespace bench {
namespace compare {

// kSocketWrapperRxInfo: the wrapper with every receive information on, its
// callback reading the arrival time and the TOS byte from each buffer.
enum class ReceiverKind {
  kPlainRecv,
  kRecvmmsg,
  kSocketWrapper,
  kSocketWrapperRxInfo,
  kLibuv,
  kAsio
};

const char* receiverName(ReceiverKind kind);
std::unique_ptr<Receiver> makeReceiver(ReceiverKind kind);

}  // namespace compare
}  // namespace bench
}  // namespace quorin

#endif  // QUORIN_BENCH_COMPARE_RECEIVERS_RECEIVER_FACTORY_H
