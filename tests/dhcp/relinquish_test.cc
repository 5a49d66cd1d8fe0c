// relinquish in network namespaces of its own making, with veth interfaces
// and the stand-in DHCP server: the release it sends byte for byte, the
// local address it chooses, and its failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dhcp_test_support.h"
#include "harness.h"

using dhcp_test::add_interface;
using dhcp_test::hex;
using dhcp_test::must_sh;
using dhcp_test::Standin;
using dhcp_test::unhex;

namespace {

std::vector<std::uint8_t> address_bytes(const std::string& text) {
  std::vector<std::uint8_t> b(4);
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), b.data()), 1) << text;
  return b;
}

// The 548 bytes that a release should be, built here from the field table
// of RFC 2131 and kept apart from the tool's own code.
std::vector<std::uint8_t> expected_release(const std::string& lease, const std::string& local,
                                           std::uint8_t htype, const std::string& chaddr,
                                           const std::optional<std::string>& client_id) {
  std::vector<std::uint8_t> m(548, 0);
  auto put = [&](std::size_t at, const std::vector<std::uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), m.begin() + static_cast<long>(at));
  };
  std::vector<std::uint8_t> hardware = unhex(chaddr);
  m[0] = 1;
  m[1] = htype;
  m[2] = static_cast<std::uint8_t>(hardware.size());
  put(12, address_bytes(lease));
  put(28, hardware);
  put(236, {99, 130, 83, 99, 53, 1, 7, 54, 4});
  put(245, address_bytes(local));
  std::size_t end = 249;
  if (client_id) {
    std::vector<std::uint8_t> id = unhex(*client_id);
    put(249, {61, static_cast<std::uint8_t>(id.size())});
    put(251, id);
    end = 251 + id.size();
  }
  m[end] = 255;
  return m;
}

// Runs relinquish and checks that it ends quietly with status 0.
void relinquish_ok(const std::vector<std::string>& args) {
  harness::Result r = harness::run_tool("relinquish", args);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

struct ReleaseCase {
  std::vector<std::string> hardware_and_id;  // <mac> [<client_id>]
  std::uint8_t htype;
  std::string chaddr;
  std::optional<std::string> client_id;
};

std::string fields(int count) {
  std::string s;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) s += ':';
    s += std::to_string(i % 100);
  }
  return s;
}

std::string field_bytes(int count) {
  std::string s;
  for (int i = 1; i <= count; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", (i % 100 / 10) * 16 + i % 10);
    s += b;
  }
  return s;
}

TEST(Relinquish, SendsTheRelease) {
  HARNESS_SKIP_UNLESS_NETNS();
  const ReleaseCase cases[] = {
      {{"00:11:22:33:44:55"}, 1, "001122334455", {}},
      {{"6-00:11:22:33:44:55"}, 6, "001122334455", {}},
      {{"0-00:11:22:33:44:55"}, 1, "001122334455", {}},
      {{"00-11-22-33-44-55"}, 1, "1122334455", {}},
      {{"aa::bb"}, 1, "aabb", {}},
      {{"-aa:bb-"}, 1, "aabb", {}},
      {{"123:zz"}, 1, "2300", {}},
      {{"6-"}, 6, "", {}},
      {{"106-01"}, 6, "01", {}},
      {{""}, 1, "", {}},
      {{fields(17)}, 1, field_bytes(16), {}},
      {{"00:11:22:33:44:55", "*"}, 1, "001122334455", {}},
      {{"00:11:22:33:44:55", "01:02:03"}, 1, "001122334455", "010203"},
      {{"00:11:22:33:44:55", ""}, 1, "001122334455", ""},
      {{"00:11:22:33:44:55", "1-2"}, 1, "001122334455", "0102"},
      {{"00:11:22:33:44:55", "**"}, 1, "001122334455", "00"},
      {{"00:11:22:33:44:55", fields(300)}, 1, "001122334455", field_bytes(255)},
  };
  ASSERT_TRUE(harness::in_new_netns([&] {
    add_interface("d0");
    must_sh("ip addr add 192.0.2.1/24 dev d0");
    Standin server({});
    std::size_t count = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.hardware_and_id[0] +
                   (c.hardware_and_id.size() > 1 ? " " + c.hardware_and_id[1] : ""));
      std::vector<std::string> args = {"d0", "192.0.2.77"};
      args.insert(args.end(), c.hardware_and_id.begin(), c.hardware_and_id.end());
      relinquish_ok(args);
      auto got = server.received(++count);
      ASSERT_EQ(got.size(), count);
      const auto& d = got.back();
      EXPECT_EQ(hex(d.bytes),
                hex(expected_release("192.0.2.77", "192.0.2.1", c.htype, c.chaddr, c.client_id)));
      EXPECT_EQ(d.to, "192.0.2.1");
      EXPECT_NE(d.from_port, 67u);
      EXPECT_NE(d.from_port, 68u);
    }
  }));
}

// Which of this host's addresses the release goes to (and names as the
// server identifier): set-up commands, lease, expected local address.
struct DiscoveryCase {
  const char* name;
  const char* setup;
  const char* lease;
  const char* local;
};

TEST(Relinquish, ChoosesLocalAddressInTheLeaseSubnet) {
  HARNESS_SKIP_UNLESS_NETNS();
  const DiscoveryCase cases[] = {
      {"subnet of the lease, not the primary",
       "ip addr add 198.51.100.1/24 dev d0; ip addr add 192.0.2.1/24 dev d0", "192.0.2.77",
       "192.0.2.1"},
      {"first listed of two that match",
       "ip addr add 192.0.2.7/24 dev d0; ip addr add 192.0.2.3/24 dev d0", "192.0.2.77",
       "192.0.2.7"},
      {"first listed of two that match, other order",
       "ip addr add 192.0.2.3/24 dev d0; ip addr add 192.0.2.7/24 dev d0", "192.0.2.77",
       "192.0.2.3"},
      {"address in the subnet on another interface is not taken",
       "ip addr add 198.51.100.1/24 dev d0; ip addr add 203.0.113.1/24 dev d0;"
       " ip addr add 192.0.2.1/24 dev d1",
       "192.0.2.77", "198.51.100.1"},
      {"prefix 32, the lease itself",
       "ip addr add 198.51.100.1/24 dev d0; ip addr add 192.0.2.77/32 dev d0", "192.0.2.77",
       "192.0.2.77"},
      {"prefix 32, another address",
       "ip addr add 198.51.100.1/24 dev d0; ip addr add 192.0.2.78/32 dev d0", "192.0.2.77",
       "198.51.100.1"},
      {"prefix 0 holds every lease",
       "ip addr add 198.51.100.1/24 dev d0; ip addr add 192.0.2.9/0 dev d0", "203.0.113.5",
       "192.0.2.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(harness::in_new_netns([&] {
      add_interface("d0");
      add_interface("d1");
      must_sh(std::string("set -e; ") + c.setup);
      Standin server({});
      relinquish_ok({"d0", c.lease, "00:11:22:33:44:55"});
      auto got = server.received(1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].to, c.local);
      EXPECT_EQ(hex(got[0].bytes), hex(expected_release(c.lease, c.local, 1, "001122334455", {})));
    }));
  }
}

// A few hundred addresses make the kernel's dump span several datagrams of
// some 3,700 bytes, each larger than a receive buffer that does not grow.
// The one that matches is listed after `before` others: deep inside the
// first datagram, or in the last one.
TEST(Relinquish, FindsMatchInALongAddressDump) {
  HARNESS_SKIP_UNLESS_NETNS();
  for (int before : {40, 354}) {
    SCOPED_TRACE(before);
    ASSERT_TRUE(harness::in_new_netns([&] {
      add_interface("d0");
      std::vector<std::string> fillers;
      for (int i = 1; i <= 254; ++i) fillers.push_back("198.51.100." + std::to_string(i));
      for (int i = 1; i <= 100; ++i) fillers.push_back("203.0.113." + std::to_string(i));
      fillers.insert(fillers.begin() + before, "192.0.2.200/24");
      std::string batch;
      for (const auto& a : fillers)
        batch += "addr add " + a + (a.find('/') == std::string::npos ? "/32" : "") + " dev d0\n";
      harness::RunOptions input;
      input.input = batch;
      harness::Result r = harness::run("/usr/sbin/ip", {"-batch", "-"}, input);
      ASSERT_EQ(r.status, 0) << r.err;
      Standin server({});
      relinquish_ok({"d0", "192.0.2.77", "00:11:22:33:44:55", "01"});
      auto got = server.received(1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].to, "192.0.2.200");
      EXPECT_EQ(hex(got[0].bytes),
                hex(expected_release("192.0.2.77", "192.0.2.200", 1, "001122334455", "01")));
    }));
  }
}

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  const char* err;
};

TEST(Relinquish, Failures) {
  HARNESS_SKIP_UNLESS_NETNS();
  const char* usage = "usage: relinquish <interface> <addr> <mac> [<client_id>]\n";
  const FailureCase cases[] = {
      {"no arguments", {}, usage},
      {"two arguments", {"d0", "192.0.2.77"}, usage},
      {"five arguments", {"d0", "192.0.2.77", "00:11", "01", "02"}, usage},
      {"no such interface",
       {"nosuch0", "192.0.2.77", "00:11"},
       "cannot setup interface: No such device\n"},
      {"bad address", {"d0", "192.0.2.256", "00:11"}, "invalid ip address: Invalid argument\n"},
      {"interface without IPv4 address",
       {"bare0", "192.0.2.77", "00:11"},
       "error: local IPv4 address not found\n"},
  };
  ASSERT_TRUE(harness::in_new_netns([&] {
    add_interface("d0");
    must_sh("ip addr add 192.0.2.1/24 dev d0");
    add_interface("bare0");
    Standin server({});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      harness::Result r = harness::run_tool("relinquish", c.args);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, 1);
    }
    // None of them sent anything: the one release the server sees is the
    // one sent now.
    relinquish_ok({"d0", "192.0.2.77", "00:11"});
    auto got = server.received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes.size(), 548u);
    EXPECT_EQ(got[0].bytes[2], 2);
  }));
}

// With room for one descriptor beyond the standard streams, the UDP socket
// is made and the rtnetlink socket is not: the argument count is still
// checked first.
TEST(Relinquish, SocketFailureIsReportedAfterUsage) {
  const char* usage = "usage: relinquish <interface> <addr> <mac> [<client_id>]\n";
  const FailureCase cases[] = {
      {"wrong argument count", {"lo", "192.0.2.77"}, usage},
      {"right argument count",
       {"lo", "192.0.2.77", "00:11"},
       "cannot create socket: Too many open files\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Descriptor 3 may have been inherited; the limit counts from there.
    std::string command = "exec 3>&-; ulimit -n 4; exec " + harness::tool_path("relinquish");
    for (const auto& a : c.args) command += " " + a;
    harness::Result r = harness::sh(command);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
