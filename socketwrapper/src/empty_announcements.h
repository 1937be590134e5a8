// SPDX-License-Identifier: Apache-2.0
// Waits that said the socket had something while the receive right after
// found nothing.
#ifndef QUORIN_SOCKETWRAPPER_EMPTY_ANNOUNCEMENTS_H
#define QUORIN_SOCKETWRAPPER_EMPTY_ANNOUNCEMENTS_H

#include <cstdint>

namespace quorin {
namespace sw {

// Now and then that is a race lost to another reader of an adopted socket.
// Many times in a row it is a state of the socket that the wait keeps
// announcing (one this code does not know, or a reader that always wins):
// waiting again at once would spin, so the pass rests instead, as after a
// descriptor that is gone.
//
// Not thread-safe: state of one receive thread.
class EmptyAnnouncements {
 public:
  static constexpr uint32_t kInARowBeforeRest = 8;

  // Returns true when this one makes kInARowBeforeRest in a row; the count
  // then starts again.
  bool onEmpty() {
    if (++mInARow < kInARowBeforeRest) return false;
    mInARow = 0;
    return true;
  }
  // A datagram, a failure or a report was found.
  void onFound() { mInARow = 0; }

 private:
  uint32_t mInARow = 0;
};

}  // namespace sw
}  // namespace quorin

#endif  // QUORIN_SOCKETWRAPPER_EMPTY_ANNOUNCEMENTS_H
