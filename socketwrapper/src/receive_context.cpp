// SPDX-License-Identifier: Apache-2.0
#include "receive_context.h"

namespace quorin {
namespace sw {
namespace {

thread_local const SocketWrapper* tReceiveThreadOwner = nullptr;

}  // namespace

void setReceiveThreadOwner(const SocketWrapper* owner) { tReceiveThreadOwner = owner; }

bool isReceiveThreadOf(const SocketWrapper* owner) { return tReceiveThreadOwner == owner; }

}  // namespace sw
}  // namespace quorin
