// SPDX-License-Identifier: Apache-2.0
// A SocketWrapper set up from one record, as most tests start one.
#ifndef QUORIN_TESTS_SUPPORT_WRAPPER_FOR_H
#define QUORIN_TESTS_SUPPORT_WRAPPER_FOR_H

#include <SocketWrapper.h>

namespace quorin {
namespace test {

inline android::sp<SocketWrapper> wrapperFor(const Sock_param& param) {
  android::sp<SocketWrapper> wrapper = new SocketWrapper();
  wrapper->setParam(param);
  return wrapper;
}

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_WRAPPER_FOR_H
