#include "compare/receivers/receiver_factory.h"

#include "compare/receivers/asio_receiver.h"
#include "compare/receivers/floor_receivers.h"
#include "compare/receivers/libuv_receiver.h"
#include "compare/receivers/wrapper_receiver.h"

namespace quorin {
namespace bench {
namespace compare {

const char* receiverName(ReceiverKind kind) {
  switch (kind) {
    case ReceiverKind::kPlainRecv:
      return "plain recv";
    case ReceiverKind::kRecvmmsg:
      return "recvmmsg x32";
    case ReceiverKind::kSocketWrapper:
      return "SocketWrapper";
    case ReceiverKind::kSocketWrapperRxInfo:
      return "SocketWrapper+rxinfo";
    case ReceiverKind::kLibuv:
      return "libuv";
    case ReceiverKind::kAsio:
      return "Asio";
  }
  return "?";
}

std::unique_ptr<Receiver> makeReceiver(ReceiverKind kind) {
  switch (kind) {
    case ReceiverKind::kPlainRecv:
      return std::make_unique<PlainRecvLoop>();
    case ReceiverKind::kRecvmmsg:
      return std::make_unique<RecvmmsgLoop>();
    case ReceiverKind::kSocketWrapper:
      return std::make_unique<WrapperReceiver>();
    case ReceiverKind::kSocketWrapperRxInfo:
      return std::make_unique<WrapperReceiver>(RX_INFO_ARRIVAL_TIME | RX_INFO_TOS);
    case ReceiverKind::kLibuv:
      return makeLibuvReceiver();
    case ReceiverKind::kAsio:
      return makeAsioReceiver();
  }
  return nullptr;
}

}  // namespace compare
}  // namespace bench
}  // namespace quorin
