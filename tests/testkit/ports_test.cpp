// The test kit's port choice: whatever room the kernel's ephemeral range
// leaves, every port handed out is unused and claimed for the life of this
// process, so that no other test process is handed it too.

#include <gtest/gtest.h>

#include <set>

#include "testkit/program.hpp"

namespace {

using corvane::testkit::claim_loopback_port;
using corvane::testkit::free_loopback_port;

TEST(TestPorts, EveryPortHandedOutIsClaimed) {
  struct Case {
    const char* name;
    std::uint32_t first, last;  // the ephemeral range
    bool outside;               // the port must lie outside it
  };
  const Case cases[] = {
      {"Debian's default range", 32768, 60999, true},
      {"a range leaving 255 ports below it", 10255, 65535, false},
      {"a range of every port", 1024, 65535, false},
  };
  std::set<std::uint16_t> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 20; ++i) {
      const std::uint16_t port = free_loopback_port(c.first, c.last);
      ASSERT_NE(port, 0);
      if (c.outside) EXPECT_TRUE(port < c.first || port > c.last) << port;
      EXPECT_TRUE(seen.insert(port).second) << "handed out twice: " << port;
      EXPECT_FALSE(claim_loopback_port(port)) << "not claimed: " << port;
    }
  }
  const std::uint16_t port = free_loopback_port();
  EXPECT_FALSE(seen.contains(port));
  EXPECT_FALSE(claim_loopback_port(port));
}

}  // namespace
