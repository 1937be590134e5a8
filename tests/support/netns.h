// SPDX-License-Identifier: Apache-2.0
// A network namespace of the test's own with a veth pair inside it, so that
// interface binding runs against real interfaces without touching the host's.
// Needs root; removed again (with its interfaces) when the object goes.
#ifndef QUORIN_TESTS_SUPPORT_NETNS_H
#define QUORIN_TESTS_SUPPORT_NETNS_H

#include <functional>
#include <memory>
#include <string>

namespace quorin {
namespace test {

class ScopedNetns {
 public:
  // Creates a uniquely named namespace holding lo and the veth pair
  // `vethA` (192.0.2.1/24) <-> `vethB` (192.0.2.2/24), all up. Returns null and
  // fills `error` when any step fails; what was made so far is removed.
  static std::unique_ptr<ScopedNetns> create(const std::string& vethA, const std::string& vethB,
                                             std::string* error);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  const std::string& name() const { return mName; }

  // Sets the MTU of `device` in the namespace. False when refused.
  bool setMtu(const std::string& device, int mtu) const;
  // Adds `address` ("fe80::1/64") to `device`, usable at once (no duplicate
  // address detection for IPv6). False when refused.
  bool addAddress(const std::string& device, const std::string& address) const;

  // Runs `body` with the calling thread inside the namespace, then moves the
  // thread back. Sockets created in `body` stay in the namespace. False when
  // the thread could not enter (or leave) it.
  bool runInside(const std::function<void()>& body) const;

 private:
  explicit ScopedNetns(std::string name) : mName(std::move(name)) {}
  std::string mName;
};

}  // namespace test
}  // namespace quorin

#endif  // QUORIN_TESTS_SUPPORT_NETNS_H
