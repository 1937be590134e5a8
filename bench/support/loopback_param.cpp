#include "support/loopback_param.h"

#include "testkit/loopback_record.h"

#include <sys/socket.h>

namespace quorin {
namespace bench {

Sock_param loopbackCreatingParam(uint16_t peerPort) {
  return testkit::loopbackRecord(AF_INET, peerPort);
}

}  // namespace bench
}  // namespace quorin
