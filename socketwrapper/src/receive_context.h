// SPDX-License-Identifier: Apache-2.0
#ifndef QUORIN_SOCKETWRAPPER_RECEIVE_CONTEXT_H
#define QUORIN_SOCKETWRAPPER_RECEIVE_CONTEXT_H

class SocketWrapper;

namespace quorin {
namespace sw {

// Marks the calling thread as the receive thread of `owner` (null: of none).
void setReceiveThreadOwner(const SocketWrapper* owner);

// Whether the calling thread is the receive thread of `owner`: a stop or a
// destruction from there would join the thread from itself.
bool isReceiveThreadOf(const SocketWrapper* owner);

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_RECEIVE_CONTEXT_H
