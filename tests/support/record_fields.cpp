// SPDX-License-Identifier: Apache-2.0
#include "support/record_fields.h"

#include <cstdint>
#include <cstring>

namespace quorin {
namespace test {
namespace {

class Differences {
 public:
  Differences(const Sock_param& expected, const Sock_param& actual)
      : mExpected(expected), mActual(actual) {}

  template <typename Field>
  void value(const char* name, Field Sock_param::*field) {
    const Field expected = mExpected.*field;
    const Field actual = mActual.*field;
    if (expected != actual) add(name, std::to_string(expected), std::to_string(actual));
  }

  template <typename Byte, size_t N>
  void bytes(const char* name, Byte (Sock_param::*field)[N]) {
    const Byte* expected = mExpected.*field;
    const Byte* actual = mActual.*field;
    if (memcmp(expected, actual, N) != 0) add(name, hex(expected, N), hex(actual, N));
  }

  const std::string& text() const { return mText; }

 private:
  template <typename Byte>
  static std::string hex(const Byte* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      const auto byte = static_cast<uint8_t>(bytes[i]);
      text += kDigits[byte >> 4];
      text += kDigits[byte & 0xF];
    }
    return text;
  }

  void add(const char* name, const std::string& expected, const std::string& actual) {
    if (!mText.empty()) mText += ", ";
    mText += std::string(name) + " " + expected + " != " + actual;
  }

  const Sock_param& mExpected;
  const Sock_param& mActual;
  std::string mText;
};

}  // namespace

std::string differingFields(const Sock_param& expected, const Sock_param& actual) {
  Differences differences(expected, actual);
  differences.value("protocol_version", &Sock_param::protocol_version);
  differences.value("sockfd", &Sock_param::sockfd);
  differences.value("dscp", &Sock_param::dscp);
  differences.value("cos", &Sock_param::cos);
  differences.value("isBlock", &Sock_param::isBlock);
  differences.value("sendBufferSize", &Sock_param::sendBufferSize);
  differences.value("recvBufferSize", &Sock_param::recvBufferSize);
  differences.value("network_id", &Sock_param::network_id);
  differences.bytes("ifname", &Sock_param::ifname);
  differences.value("uid", &Sock_param::uid);
  differences.value("tag", &Sock_param::tag);
  differences.bytes("local_ip", &Sock_param::local_ip);
  differences.value("local_port", &Sock_param::local_port);
  differences.bytes("peer_ip", &Sock_param::peer_ip);
  differences.value("peer_port", &Sock_param::peer_port);
  differences.value("tx_queue_mark", &Sock_param::tx_queue_mark);
  return differences.text();
}

}  // namespace test
}  // namespace quorin
