// Loopback UDP plumbing for tests: a peer socket bound to an ephemeral port,
// records that point a SocketWrapper at it, and small socket queries.
#ifndef QUORIN_TESTS_SUPPORT_UDP_PEER_H
#define QUORIN_TESTS_SUPPORT_UDP_PEER_H

#include <SocketWrapper.h>

#include "testkit/loopback_record.h"
#include "testkit/process_resources.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorin {
namespace test {

enum class Family { kV4, kV6 };

const char* familyName(Family family);
// AF_INET or AF_INET6.
int addressFamily(Family family);

// Names parameterised tests "IPv4" / "IPv6":
//   INSTANTIATE_TEST_SUITE_P(Families, Suite, kBothFamilies, FamilyParamName());
struct FamilyParamName {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& param) const {
    return familyName(param.param);
  }
};

struct Datagram {
  std::vector<uint8_t> bytes;
  int trafficClass = -1;  // TOS / traffic class seen on arrival, when asked for.
};

// A UDP socket bound to the loopback address of `family` on an ephemeral port.
class UdpPeer {
 public:
  explicit UdpPeer(Family family, bool recordTrafficClass = false);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  int fd() const { return mFd; }
  uint16_t port() const { return mPort; }
  Family family() const { return mFamily; }

  // One datagram, or nothing once `timeout` has passed.
  std::optional<Datagram> receive(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Sends to `port` on the loopback address. Returns what sendto returns.
  long sendTo(uint16_t port, const void* data, size_t size);
  long sendTo(uint16_t port, const std::vector<uint8_t>& bytes) {
    return sendTo(port, bytes.data(), bytes.size());
  }
  void connectTo(uint16_t port);

 private:
  int mFd;
  uint16_t mPort;
  Family mFamily;
};

// Loopback address of `family` in the record's 16-byte form.
void setLoopback(uint8_t (&ip)[16], Family family);

// A record that makes the object create a socket on loopback (ephemeral local
// port unless given) connected to `peerPort`, blocking, no marks, no tag.
Sock_param loopbackParam(Family family, uint16_t peerPort, uint16_t localPort = 0);

using testkit::localPortOf;
using testkit::peerPortOf;
// getsockopt of an int option; -1 on error.
int intOption(int fd, int level, int option);
// Whether `fd` is an open descriptor.
bool isOpen(int fd);
using testkit::openDescriptorCount;
using testkit::threadCount;

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_UDP_PEER_H
