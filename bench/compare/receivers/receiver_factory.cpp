// SPDX-License-Identifier: Apache-2.0
#include "compare/receivers/receiver_factory.h"

#include "compare/receivers/asio_receiver.h"
#include "compare/receivers/batch_floor_receivers.h"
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
    case ReceiverKind::kRecvmmsg8:
      return "recvmmsg x12";
    case ReceiverKind::kRecvmmsg8Info:
      return "recvmmsg x12+rxinfo";
    case ReceiverKind::kRecvmmsg8Source:
      return "recvmmsg x12+source";
    case ReceiverKind::kSocketWrapper:
      return "SocketWrapper";
    case ReceiverKind::kSocketWrapperRxInfo:
      return "SocketWrapper+rxinfo";
    case ReceiverKind::kSocketWrapperSource:
      return "SocketWrapper+source";
    case ReceiverKind::kSocketWrapperGro:
      return "SocketWrapper+gro";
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
    case ReceiverKind::kRecvmmsg8:
      return std::make_unique<RecvmmsgBatchLoop>(RecvmmsgBatchLoop::Reads::kDatagrams);
    case ReceiverKind::kRecvmmsg8Info:
      return std::make_unique<RecvmmsgBatchLoop>(RecvmmsgBatchLoop::Reads::kTimeAndTos);
    case ReceiverKind::kRecvmmsg8Source:
      return std::make_unique<RecvmmsgBatchLoop>(RecvmmsgBatchLoop::Reads::kTimeTosAndSender);
    case ReceiverKind::kSocketWrapper:
      return std::make_unique<WrapperReceiver>();
    case ReceiverKind::kSocketWrapperRxInfo:
      return std::make_unique<WrapperReceiver>(RX_INFO_ARRIVAL_TIME | RX_INFO_TOS);
    case ReceiverKind::kSocketWrapperSource:
      return std::make_unique<WrapperReceiver>(RX_INFO_ARRIVAL_TIME | RX_INFO_TOS | RX_INFO_SOURCE);
    case ReceiverKind::kSocketWrapperGro:
      return std::make_unique<WrapperReceiver>(0, /*coalesced=*/true);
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
