// SPDX-License-Identifier: Apache-2.0
// The traffic-accounting table, the trace sink and mask, and network
// selection of the platform stand-ins, on real sockets.
#include <NetdClient.h>
#include <cutils/qtaguid.h>
#include <cutils/trace.h>

#include <gtest/gtest.h>

#include "support/socket_probe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

struct Marker {
  char phase;
  std::string name;
  int32_t cookie;
};

void recordMarker(void* context, char phase, const char* name, int32_t cookie) {
  static_cast<std::vector<Marker>*>(context)->push_back(Marker{phase, name, cookie});
}

class PlatformServicesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : mOpen) close(fd);
    quorin_trace_set_sink(nullptr, nullptr);
    quorin_trace_set_enabled_tags(0);
  }
  int udpSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    mOpen.push_back(fd);
    return fd;
  }

 private:
  std::vector<int> mOpen;
};

TEST_F(PlatformServicesTest, TagLookupRetagAndUntag) {
  const int fd = udpSocket();
  uint32_t tag = 0;
  uid_t uid = 0;
  EXPECT_EQ(-ENOENT, quorin_qtaguid_lookup(fd, &tag, &uid));
  ASSERT_EQ(0, qtaguid_tagSocket(fd, 0x1234, 1000));
  ASSERT_EQ(0, quorin_qtaguid_lookup(fd, &tag, &uid));
  EXPECT_EQ(0x1234u, tag);
  EXPECT_EQ(1000u, uid);
  // A tag with the top bit set survives the int parameter unchanged.
  ASSERT_EQ(0, qtaguid_tagSocket(fd, static_cast<int>(0x80000001u), 2000));
  ASSERT_EQ(0, quorin_qtaguid_lookup(fd, &tag, &uid));
  EXPECT_EQ(0x80000001u, tag);
  EXPECT_EQ(2000u, uid);
  EXPECT_EQ(0, qtaguid_untagSocket(fd));
  EXPECT_EQ(-ENOENT, quorin_qtaguid_lookup(fd, &tag, &uid));
  EXPECT_EQ(-ENOENT, qtaguid_untagSocket(fd));
}

TEST_F(PlatformServicesTest, CountFollowsTaggedSockets) {
  const size_t before = quorin_qtaguid_count();
  const int a = udpSocket();
  const int b = udpSocket();
  qtaguid_tagSocket(a, 1, 1);
  qtaguid_tagSocket(b, 2, 2);
  qtaguid_tagSocket(b, 3, 3);
  EXPECT_EQ(before + 2, quorin_qtaguid_count());
  qtaguid_untagSocket(a);
  qtaguid_untagSocket(b);
  EXPECT_EQ(before, quorin_qtaguid_count());
}

TEST_F(PlatformServicesTest, TagBelongsToTheSocketNotTheDescriptorNumber) {
  const int first = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(0, qtaguid_tagSocket(first, 77, 77));
  close(first);
  const int reused = udpSocket();
  ASSERT_EQ(first, reused) << "the kernel did not hand the number out again";
  EXPECT_EQ(-ENOENT, quorin_qtaguid_lookup(reused, nullptr, nullptr));
  EXPECT_EQ(-ENOENT, qtaguid_untagSocket(reused));
}

TEST_F(PlatformServicesTest, DescriptorsThatAreNoSocketAreRefused) {
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  const int closed = dup(pipeEnds[0]);
  close(closed);
  const struct {
    const char* what;
    int fd;
    int expected;
  } kCases[] = {
      {"closed", closed, -EBADF}, {"negative", -1, -EBADF}, {"pipe", pipeEnds[1], -ENOTSOCK}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, qtaguid_tagSocket(c.fd, 1, 1));
    EXPECT_EQ(c.expected, qtaguid_untagSocket(c.fd));
    EXPECT_EQ(c.expected, quorin_qtaguid_lookup(c.fd, nullptr, nullptr));
  }
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

TEST_F(PlatformServicesTest, TraceMaskAndSinkCarryPhaseNameAndCookie) {
  EXPECT_EQ(512, ATRACE_TAG_VIDEO);
  quorin_trace_set_enabled_tags(ATRACE_TAG_VIDEO | ATRACE_TAG_AUDIO);
  EXPECT_EQ(static_cast<uint64_t>(ATRACE_TAG_VIDEO | ATRACE_TAG_AUDIO), atrace_get_enabled_tags());
  quorin_trace_set_enabled_tags(0);
  EXPECT_EQ(0u, atrace_get_enabled_tags() & ATRACE_TAG_VIDEO);

  std::vector<Marker> markers;
  quorin_trace_set_sink(&recordMarker, &markers);
  atrace_async_begin_body("RTS-SOCKWRP", -7);
  atrace_async_end_body("RTS-SOCKWRP", 65535);
  ASSERT_EQ(2u, markers.size());
  EXPECT_EQ('S', markers[0].phase);
  EXPECT_EQ("RTS-SOCKWRP", markers[0].name);
  EXPECT_EQ(-7, markers[0].cookie);
  EXPECT_EQ('F', markers[1].phase);
  EXPECT_EQ(65535, markers[1].cookie);
}

TEST_F(PlatformServicesTest, NetworkSelectionBindsToTheRegisteredInterface) {
  constexpr unsigned kHandle = 4711;
  const int fd = udpSocket();
  EXPECT_EQ(-ENONET, setNetworkForSocket(kHandle, fd));
  EXPECT_EQ("", boundDevice(fd));
  ASSERT_EQ(0, quorin_net_register(kHandle, "lo"));
  EXPECT_EQ(0, setNetworkForSocket(kHandle, fd));
  EXPECT_EQ("lo", boundDevice(fd));
  quorin_net_unregister(kHandle);
  EXPECT_EQ(-ENONET, setNetworkForSocket(kHandle, udpSocket()));
}

TEST_F(PlatformServicesTest, NetworkSelectionReportsRealBindFailures) {
  constexpr unsigned kHandle = 4712;
  ASSERT_EQ(0, quorin_net_register(kHandle, "swnosuchif0"));
  EXPECT_EQ(-ENODEV, setNetworkForSocket(kHandle, udpSocket()));
  int pipeEnds[2];
  ASSERT_EQ(0, pipe(pipeEnds));
  ASSERT_EQ(0, quorin_net_register(kHandle, "lo"));
  EXPECT_EQ(-ENOTSOCK, setNetworkForSocket(kHandle, pipeEnds[0]));
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  quorin_net_unregister(kHandle);
}

TEST_F(PlatformServicesTest, NetworkRegistrationRefusesHandleZeroAndLongNames) {
  EXPECT_EQ(-EINVAL, quorin_net_register(0, "lo"));
  EXPECT_EQ(-EINVAL, quorin_net_register(4713, "sixteen-chars-xx"));
  EXPECT_EQ(-EINVAL, quorin_net_register(4713, nullptr));
  EXPECT_EQ(0, quorin_net_register(4713, "fifteen-chars-x"));
  quorin_net_unregister(4713);
}

}  // namespace
}  // namespace test
}  // namespace quorin
