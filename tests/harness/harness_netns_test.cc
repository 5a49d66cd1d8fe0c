// The network namespaces of the harness (needs root; skips otherwise).
#include "harness.h"

TEST(Harness, NetworkNamespaceHasOnlyLoopback) {
  HARNESS_SKIP_UNLESS_NETNS();
  ASSERT_TRUE(harness::in_new_netns([] {
    auto r = harness::sh("ip -o link | cut -d: -f2");
    EXPECT_EQ(r.out, " lo\n");
    EXPECT_NE(harness::sh("ip -o link show lo").out.find("UP"), std::string::npos);
  }));
}
