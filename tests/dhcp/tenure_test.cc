// tenure against the stand-in DHCP server, each test in a network namespace
// of its own: the request it sends, where it finds the lease time, how it
// prints it, and which replies it refuses to take.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "dhcp_test_support.h"
#include "harness.h"

using dhcp_test::Standin;

namespace {

const char* const lease_address = "192.0.2.10";

// Runs tenure for `lease_address` against a stand-in started with `args`.
harness::Result tenure_against(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-a", lease_address};
  all.insert(all.end(), args.begin(), args.end());
  // Standin's constructor waits for the "ready" line, so the server is already listening when
  // tenure starts. It is killed when this function returns, which lets the next call start a fresh
  // server in the same namespace.
  Standin server(all);
  return harness::run_tool("tenure", {lease_address});
}

struct PrintCase {
  const char* seconds;
  const char* printed;
};

TEST(Tenure, PrintsLeaseTime) {
  HARNESS_SKIP_UNLESS_NETNS();
  // Units of zero are left out: 180000 = 2·86400 + 7200 prints "2d2h", and 0 prints nothing but
  // still exits 0. Only 4294967295, the largest 32-bit value, prints "infinite"; one less gives
  // 49710·86400 + 23294, which is 49710d6h28m14s.
  const PrintCase cases[] = {
      {"90061", "1d1h1m1s"},
      {"86400", "1d"},
      {"86399", "23h59m59s"},
      {"180000", "2d2h"},
      {"60", "1m"},
      {"59", "59s"},
      {"3601", "1h1s"},
      {"0", ""},
      {"4294967295", "infinite"},
      {"4294967294", "49710d6h28m14s"},
  };
  ASSERT_TRUE(harness::in_new_netns([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.seconds);
      harness::Result r = tenure_against({"-t", c.seconds});
      EXPECT_EQ(r.out, c.printed);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  }));
}

// Where the lease-time option lies in the reply. 3c = 60 seconds (1m),
// 0e10 = 3600 (1h), 1c20 = 7200 (2h).
struct PlacementCase {
  const char* name;
  std::vector<std::string> args;
  const char* printed;
  int status;
};

TEST(Tenure, FindsLeaseTimeWhereTheReplyPutsIt) {
  HARNESS_SKIP_UNLESS_NETNS();
  // In the hex, 35 01 05 is option 53, 34 01 n is overload value n, 33 04 followed by four bytes
  // is the lease time, and ff ends the options. Trace of "-n 246": 240 bytes plus the option's 6
  // bytes is exactly 246, so the option fits, while 245 cuts it short.
  const PlacementCase cases[] = {
      {"options area", {"-o", "350105330400000e10ff"}, "1h", 0},
      {"pads around it", {"-o", "0000330400000e1000ff"}, "1h", 0},
      {"option of 3 bytes passed over", {"-o", "330300000133040000003cff"}, "1m", 0},
      {"option of 3 bytes alone", {"-o", "330300003cff"}, "", 1},
      {"longer option, first four bytes", {"-o", "330600000e10ffffff"}, "1h", 0},
      {"end option hides what follows", {"-o", "ff330400000e10"}, "", 1},
      {"no options", {"-o", "350105ff"}, "", 1},
      {"options area wins over file",
       {"-o", "330400000e10340101ff", "-f", "330400001c20ff"},
       "1h",
       0},
      {"overload 1: file",
       {"-o", "340101ff", "-f", "330400000e10ff", "-s", "330400001c20ff"},
       "1h",
       0},
      {"overload 1: sname not searched", {"-o", "340101ff", "-s", "330400001c20ff"}, "", 1},
      {"overload 2: sname",
       {"-o", "340102ff", "-f", "330400000e10ff", "-s", "330400001c20ff"},
       "2h",
       0},
      {"overload 2: file not searched", {"-o", "340102ff", "-f", "330400000e10ff"}, "", 1},
      {"overload 3: file first",
       {"-o", "340103ff", "-f", "330400000e10ff", "-s", "330400001c20ff"},
       "1h",
       0},
      {"overload 3: then sname",
       {"-o", "340103ff", "-f", "350105ff", "-s", "330400001c20ff"},
       "2h",
       0},
      {"overload 0", {"-o", "340100ff", "-f", "330400000e10ff", "-s", "330400001c20ff"}, "", 1},
      {"overload 4", {"-o", "340104ff", "-f", "330400000e10ff", "-s", "330400001c20ff"}, "", 1},
      {"overload of length 0 is no overload", {"-o", "3400ff", "-f", "330400000e10ff"}, "", 1},
      {"file option of 3 bytes, then 4",
       {"-o", "340101ff", "-f", "330300000133040000003c"},
       "1m",
       0},
      {"option ending at the last byte of the reply", {"-o", "330400000e10", "-n", "246"}, "1h", 0},
      {"option cut by the reply's length", {"-o", "330400000e10", "-n", "245"}, "", 1},
      {"cookie not looked at", {"-c", "00000000", "-o", "330400000e10ff"}, "1h", 0},
      {"options area begins at 240 whatever the cookie",
       {"-c", "33040000", "-o", "00003cff"},
       "",
       1},
      {"reply of exactly 240 bytes", {"-o", "330400000e10", "-n", "240"}, "", 1},
  };
  ASSERT_TRUE(harness::in_new_netns([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      harness::Result r = tenure_against(c.args);
      EXPECT_EQ(r.out, c.printed);
      EXPECT_EQ(r.err, "");
      // Every refusal is silent on stderr and exits 1.
      EXPECT_EQ(r.status, c.status);
    }
  }));
}

TEST(Tenure, ReadsNoFurtherThan548Bytes) {
  HARNESS_SKIP_UNLESS_NETNS();
  // 304 bytes of pad put the option at offset 544: it would end at 550, past
  // the 548 bytes that are read, although the datagram holds it whole.
  std::string options(304 * 2, '0');
  options += "330400000e10ff";
  ASSERT_TRUE(harness::in_new_netns([&] {
    harness::Result r = tenure_against({"-o", options, "-n", "600"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    // The same option two bytes earlier ends exactly at 548.
    r = tenure_against({"-o", std::string(302 * 2, '0') + "330400000e10", "-n", "600"});
    EXPECT_EQ(r.out, "1h");
    EXPECT_EQ(r.status, 0);
  }));
}

TEST(Tenure, ShortReplyIsReceiveFailure) {
  HARNESS_SKIP_UNLESS_NETNS();
  ASSERT_TRUE(harness::in_new_netns([&] {
    // 239 is one byte short of the 240 bytes that come before the options area.
    harness::Result r = tenure_against({"-t", "3600", "-n", "239"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "recv failed: Bad message\n");
    EXPECT_EQ(r.status, 1);
  }));
}

TEST(Tenure, SendsOneInformForTheAddress) {
  HARNESS_SKIP_UNLESS_NETNS();
  ASSERT_TRUE(harness::in_new_netns([&] {
    Standin server({"-a", lease_address, "-t", "60"});
    // An extra second argument does not stop tenure from sending its request and printing the
    // lease time.
    harness::Result r = harness::run_tool("tenure", {lease_address, "203.0.113.5"});
    EXPECT_EQ(r.out, "1m");
    EXPECT_EQ(r.status, 0);
    auto got = server.received(1);
    ASSERT_EQ(got.size(), 1u);
    // The expected request has op 1 and the lease address at offset 12, the client address; every
    // other header field is zero. After the cookie come option 53 with value 8 (DHCPINFORM), a
    // one-entry parameter request list asking for option 51 (0x33), and the end option.
    std::vector<std::uint8_t> expected(548, 0);
    expected[0] = 1;
    const std::uint8_t address[] = {192, 0, 2, 10};
    const std::uint8_t tail[] = {99, 130, 83, 99, 53, 1, 8, 55, 1, 51, 255};
    std::copy(std::begin(address), std::end(address), expected.begin() + 12);
    std::copy(std::begin(tail), std::end(tail), expected.begin() + 236);
    EXPECT_EQ(dhcp_test::hex(got[0].bytes), dhcp_test::hex(expected));
    EXPECT_EQ(got[0].from, "127.0.0.1");
    EXPECT_EQ(got[0].to, "127.0.0.1");
    EXPECT_NE(got[0].from_port, 67u);
    EXPECT_NE(got[0].from_port, 68u);
  }));
}

// A reply from anywhere but 127.0.0.1 port 67 is not the server's answer.
TEST(Tenure, IgnoresReplyFromOtherSender) {
  HARNESS_SKIP_UNLESS_NETNS();
  for (const char* sender : {"127.0.0.1:6767", "127.0.0.2:67"}) {
    SCOPED_TRACE(sender);
    ASSERT_TRUE(harness::in_new_netns([&] {
      harness::Result r = tenure_against({"-t", "3600", "-F", sender});
      // A nonzero `signal` means the process was killed by that signal; a timeout in the harness
      // would show SIGKILL instead.
      EXPECT_EQ(r.signal, SIGALRM);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    }));
  }
}

TEST(Tenure, KeepsWaitingPastAForeignReply) {
  HARNESS_SKIP_UNLESS_NETNS();
  ASSERT_TRUE(harness::in_new_netns([&] {
    // A foreign datagram from port 6767 offers 1h first. "2h" shows that the server's 7200-second
    // reply was the one taken.
    harness::Result r =
        tenure_against({"-t", "7200", "-d", "127.0.0.1:6767", "-D", "330400000e10ff"});
    EXPECT_EQ(r.out, "2h");
    EXPECT_EQ(r.status, 0);
    // A foreign reply too short to be one is passed over as well.
    r = tenure_against({"-t", "7200", "-d", "127.0.0.2:67", "-D", "", "-N", "100"});
    EXPECT_EQ(r.out, "2h");
    EXPECT_EQ(r.status, 0);
  }));
}

TEST(Tenure, EndsBySigalrmWithoutServer) {
  HARNESS_SKIP_UNLESS_NETNS();
  ASSERT_TRUE(harness::in_new_netns([&] {
    harness::Result r = harness::run_tool("tenure", {lease_address});
    EXPECT_EQ(r.signal, SIGALRM);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }));
}

struct CommandLineCase {
  std::vector<std::string> args;
  const char* err;
};

// These cases run with no namespace. Each one must fail on its arguments alone, with nothing on
// stdout.
TEST(Tenure, RefusesBadCommandLine) {
  const CommandLineCase cases[] = {
      {{}, "usage: tenure <address>\n"},
      {{"256.1.1.1"}, "invalid address: 256.1.1.1\n"},
      {{"192.0.2"}, "invalid address: 192.0.2\n"},
      {{""}, "invalid address: \n"},
  };
  for (const auto& c : cases) {
    harness::Result r = harness::run_tool("tenure", c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
