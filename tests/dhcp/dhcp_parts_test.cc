// The option walk, the hexadecimal field reader and the walk over rtnetlink
// address datagrams, each against a table of hand-made inputs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dhcp_message.h"
#include "dhcp_test_support.h"
#include "hex_fields.h"
#include "local_address.h"
#include "util/unique_fd.h"

using dhcp_test::unhex;

namespace {

// One row of the option-walk table: an options area written in hex, the option code and minimum
// data length asked for, and where the match is expected, as an offset from the start of the area.
struct SeekCase {
  const char* name;
  const char* area;  // hex
  std::uint8_t code, min_length;
  int expected;  // offset of the option's code byte, -1 for none
};

// Worked rows: in "3303000e10330400000e10" the first option 51 has only 3 data bytes, so the walk
// steps 2+3 bytes and finds the qualifying one at offset 5; in "00003501050000330400000e100000"
// two pads, option 53 of length 1 and two more pads come first, giving 7.
const SeekCase seek_cases[] = {
    {"empty area", "", 51, 4, -1},
    {"only option", "330400000e10", 51, 4, 0},
    {"pads before, between and after", "00003501050000330400000e100000", 51, 4, 7},
    {"too short, then long enough", "3303000e10330400000e10", 51, 4, 5},
    {"longer than asked is taken", "3306000000010203", 51, 4, 0},
    {"length 0 with minimum 0", "340000ff", 52, 0, 0},
    {"other code skipped by its length", "0c03ff3333010400000000", 1, 4, 5},
    {"end stops before the wanted option", "ff330400000e10", 51, 4, -1},
    {"end after another option", "350105ff330400000e10", 51, 4, -1},
    {"wanted option runs past the end", "33050000000e", 51, 4, -1},
    {"other option runs past the end", "3509000000330400000e10", 51, 4, -1},
    {"code in the second-last byte", "00000033", 51, 0, -1},
    {"code and length as the last two bytes", "00003300", 51, 0, -1},
    {"data ends exactly at the end", "0000330400000e10", 51, 4, 2},
    {"no end option and nothing found", "0c0161", 51, 4, -1},
    {"first qualifying of two wins", "330400000001330400000002", 51, 4, 0},
    {"pads only", "000000", 51, 4, -1},
};

TEST(SeekOption, Table) {
  for (const auto& c : seek_cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> area = unhex(c.area);
    // The area is copied into a larger buffer whose bytes after it hold a
    // qualifying option: a walk that reads past the end would find it.
    std::vector<std::uint8_t> buffer = area;
    // These bytes form option 51 with four data bytes and then option 52 with one, so they would
    // satisfy the rows for code 51 and for code 52 if the walk ran past the area.
    for (std::uint8_t b : {51, 4, 0, 0, 0, 9, 52, 1, 3}) buffer.push_back(b);
    const std::uint8_t* first = buffer.data();
    // The end pointer marks the area's end, not the buffer's, so every match must start and end
    // inside the area.
    const std::uint8_t* found = seek_option(first, first + area.size(), c.code, c.min_length);
    if (c.expected < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, first + c.expected);
    }
  }
}

// One row of the hex reader table: the text, the room offered for output, whether a type is asked
// for, the bytes expected to be stored and the type expected when it is.
struct HexCase {
  const char* text;
  std::size_t room;
  bool with_type;
  const char* bytes;  // hex of what is stored
  long type;
};

// The rows expect a leading field before '-' to become the type only when a type is asked for
// (without it, '-' separates bytes like ':'), the type to keep all its digits (101 gives 0x101), a
// byte field to keep its last two digits (123 gives 23), and output to stop at the room (18 fields
// into 16).
const HexCase hex_cases[] = {
    {"00:11:22:33:44:55", 16, true, "001122334455", 0},
    {"6-00:11:22:33:44:55", 16, true, "001122334455", 6},
    {"0-00:11:22:33:44:55", 16, true, "001122334455", 0},
    {"00-11-22-33-44-55", 16, true, "1122334455", 0},
    {"00-11-22-33-44-55", 16, false, "001122334455", 0},
    {"aa::bb", 16, true, "aabb", 0},
    {":aa:bb:", 16, true, "aabb", 0},
    {"--6-aa", 16, true, "aa", 6},
    {"6:aa-bb", 16, true, "06aabb", 0},
    {"6-", 16, true, "", 6},
    {"", 16, true, "", 0},
    {"::--", 16, true, "", 0},
    {"123:1ff", 16, true, "23ff", 0},
    {"xyz:0x1f: 1f:+a:1g", 16, true, "001f1f0a01", 0},
    {"101-7", 16, true, "07", 0x101},
    {"1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:10:11:12", 16, true, "0102030405060708090a0b0c0d0e0f10", 0},
    {"1:2:3", 2, false, "0102", 0},
    {"1-2", 255, false, "0102", 0},
};

TEST(HexToBytes, Table) {
  for (const auto& c : hex_cases) {
    SCOPED_TRACE(std::string(c.text) + (c.with_type ? " with type" : " without type"));
    // Four guard bytes of 0xee follow the room, so a write past it shows up in the check below;
    // for room 2 the vector holds 6 bytes.
    std::vector<std::uint8_t> out(c.room + 4, 0xee);
    // Starting from -1 lets a row that expects type 0 prove the reader actually stored it.
    long type = -1;
    std::size_t n =
        hex_to_bytes(c.text, std::span(out.data(), c.room), c.with_type ? &type : nullptr);
    EXPECT_EQ(dhcp_test::hex(std::span(out.data(), n)), c.bytes);
    for (std::size_t i = c.room; i < out.size(); ++i) EXPECT_EQ(out[i], 0xee) << "byte " << i;
    if (c.with_type) {
      EXPECT_EQ(type, c.type);
    }
  }
}

// Builders of rtnetlink messages as the kernel lays them out.
using Bytes = std::vector<std::uint8_t>;

// Values are stored in host byte order, as netlink headers and attribute headers use.
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put_u16(Bytes& b, std::size_t at, std::uint16_t v) { std::memcpy(&b[at], &v, 2); }

// Builds an attribute as a 2-byte length, a 2-byte type and the data, padded to a multiple of 4;
// the length counts header and data but not the padding (three data bytes give length 7 in 8
// bytes), and an explicit length lets a row claim a size the bytes don't have.
Bytes attribute(std::uint16_t type, const Bytes& data, std::optional<std::uint16_t> length = {}) {
  Bytes a(4 + data.size());
  put_u16(a, 0, length.value_or(static_cast<std::uint16_t>(4 + data.size())));
  put_u16(a, 2, type);
  std::copy(data.begin(), data.end(), a.begin() + 4);
  while (a.size() % 4 != 0) a.push_back(0);
  return a;
}

// The address goes in as the four bytes inet_pton yields, in network order.
Bytes local(const char* address) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, address, &a), 1);
  Bytes b(4);
  std::memcpy(b.data(), &a, 4);
  return attribute(IFA_LOCAL, b);
}

// Builds a 16-byte message header with the length at offset 0, the type at offset 4 and flags,
// sequence and port left zero; the default length excludes the padding, so a 2-byte body gives
// length 18 in 20 bytes.
Bytes message(std::uint16_t type, const Bytes& body, std::optional<std::uint32_t> length = {}) {
  Bytes m(16 + body.size());
  std::copy(body.begin(), body.end(), m.begin() + 16);
  put_u32(m, 0, length.value_or(static_cast<std::uint32_t>(m.size())));
  put_u16(m, 4, type);
  while (m.size() % 4 != 0) m.push_back(0);
  return m;
}

// The 8-byte body before the attributes holds family, prefix length, zero flags and scope, and the
// interface index at offset 4.
Bytes new_address(std::uint32_t index, std::uint8_t prefix, std::vector<Bytes> attributes,
                  std::uint8_t family = AF_INET) {
  Bytes body(8);
  body[0] = family;
  body[1] = prefix;
  put_u32(body, 4, index);
  for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
  return message(RTM_NEWADDR, body);
}

Bytes done() { return message(NLMSG_DONE, Bytes(4)); }

// The body is the 4-byte error code followed by 16 zero bytes in the place of the echoed request
// header.
Bytes error(int code) {
  Bytes body(20);
  std::memcpy(body.data(), &code, 4);
  return message(NLMSG_ERROR, body);
}

Bytes join(std::vector<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct WalkCase {
  const char* name;
  Bytes datagram;
  netlink_walk_result::kind_type kind;
  const char* address = nullptr;  // when found
  int error = 0;                  // when failed
};

// Every row is judged against interface 7 and the lease 192.0.2.77.
TEST(NetlinkWalk, Table) {
  const unsigned index = 7;
  const char* lease = "192.0.2.77";
  Bytes other_index_attrs = new_address(8, 24, {local("192.0.2.1")});
  Bytes cut = new_address(index, 24, {local("192.0.2.1")});
  // Dropping the last byte leaves the header claiming one byte more than the datagram holds.
  cut.resize(cut.size() - 1);
  Bytes long_claim = new_address(index, 24, {local("192.0.2.1")});
  // The header now claims four bytes beyond the end of the datagram.
  put_u32(long_claim, 0, static_cast<std::uint32_t>(long_claim.size() + 4));
  Bytes odd_length = message(RTM_NEWADDR + 100, Bytes(2));  // 18 bytes, padded to 20
  // A 4-byte body cannot hold the 8-byte address body, so this message must be passed over.
  Bytes short_newaddr = message(RTM_NEWADDR, Bytes(4));     // no room for ifaddrmsg

  const WalkCase cases[] = {
      {"match", join({new_address(index, 24, {local("192.0.2.1")}), done()}),
       netlink_walk_result::found, "192.0.2.1"},
      {"first match wins",
       join({new_address(index, 24, {local("192.0.2.3")}),
             new_address(index, 16, {local("192.0.2.2")})}),
       netlink_walk_result::found, "192.0.2.3"},
      {"other subnet, then done", join({new_address(index, 24, {local("198.51.100.1")}), done()}),
       netlink_walk_result::done},
      {"other interface", join({other_index_attrs, done()}), netlink_walk_result::done},
      {"other family", join({new_address(index, 24, {local("192.0.2.1")}, AF_INET6), done()}),
       netlink_walk_result::done},
      {"address attribute is not the local one",
       join({new_address(index, 24, {attribute(IFA_ADDRESS, {192, 0, 2, 1})}), done()}),
       netlink_walk_result::done},
      {"later local attribute replaces earlier",
       new_address(index, 24, {local("192.0.2.1"), local("198.51.100.1")}),
       netlink_walk_result::undecided},
      {"later local attribute replaces earlier, matching",
       new_address(index, 24, {local("198.51.100.1"), local("192.0.2.4")}),
       netlink_walk_result::found, "192.0.2.4"},
      {"0.0.0.0 is no address", join({new_address(index, 0, {local("0.0.0.0")}), done()}),
       netlink_walk_result::done},
      {"local attribute with three data bytes",
       join({new_address(index, 0, {attribute(IFA_LOCAL, {192, 0, 2})}), done()}),
       netlink_walk_result::done},
      {"attribute running past its message ends the scan",
       join({new_address(index, 24,
                         {local("192.0.2.5"), attribute(IFA_LOCAL, {198, 51, 100, 1}, 200)}),
             done()}),
       netlink_walk_result::found, "192.0.2.5"},
      {"attribute shorter than its header ends the scan",
       join({new_address(index, 24, {attribute(IFA_LABEL, {}, 2), local("192.0.2.5")}), done()}),
       netlink_walk_result::done},
      {"prefix 0 matches any lease", new_address(index, 0, {local("203.0.113.9")}),
       netlink_walk_result::found, "203.0.113.9"},
      {"prefix 32 needs the same address",
       join({new_address(index, 32, {local("192.0.2.76")}), done()}), netlink_walk_result::done},
      {"prefix 32, same address", new_address(index, 32, {local("192.0.2.77")}),
       netlink_walk_result::found, "192.0.2.77"},
      {"prefix 25 leaves the lease outside",
       join({new_address(index, 25, {local("192.0.2.200")}), done()}), netlink_walk_result::done},
      {"prefix 23 takes in the neighbour", new_address(index, 23, {local("192.0.3.200")}),
       netlink_walk_result::found, "192.0.3.200"},
      {"prefix beyond 32 counts as 32",
       join({new_address(index, 40, {local("192.0.2.78")}), done()}), netlink_walk_result::done},
      {"no end of the dump yet", new_address(index, 24, {local("198.51.100.1")}),
       netlink_walk_result::undecided},
      {"empty datagram", {}, netlink_walk_result::undecided},
      {"fewer than 16 bytes", Bytes(15, 0), netlink_walk_result::undecided},
      {"length below the header stops the walk", join({message(NLMSG_NOOP, {}, 8), done()}),
       netlink_walk_result::undecided},
      {"length beyond the datagram stops the walk", join({long_claim}),
       netlink_walk_result::undecided},
      {"message cut short stops the walk", cut, netlink_walk_result::undecided},
      {"unaligned length steps to the next message", join({odd_length, done()}),
       netlink_walk_result::done},
      {"address message too short for its body", join({short_newaddr, done()}),
       netlink_walk_result::done},
      {"error answer", error(-ENOBUFS), netlink_walk_result::failed, nullptr, ENOBUFS},
      {"error code that is no errno", error(INT32_MIN), netlink_walk_result::failed, nullptr,
       EPROTO},
      {"positive error code", error(5), netlink_walk_result::failed, nullptr, EPROTO},
      {"acknowledgement is passed over", join({error(0), done()}), netlink_walk_result::done},
      {"error too short for its code", message(NLMSG_ERROR, {}), netlink_walk_result::failed,
       nullptr, EPROTO},
      {"other message types are passed over",
       join({message(NLMSG_NOOP, Bytes(8)), message(RTM_NEWLINK, Bytes(40)), done()}),
       netlink_walk_result::done},
  };
  in_addr lease_address;
  // Stops the test before the loop if the lease text does not parse.
  ASSERT_EQ(inet_pton(AF_INET, lease, &lease_address), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the datagram's size lets AddressSanitizer catch any
    // read beyond it.
    auto copy = std::make_unique<std::uint8_t[]>(c.datagram.size());
    std::copy(c.datagram.begin(), c.datagram.end(), copy.get());
    netlink_walk_result r =
        walk_netlink_datagram(std::span(copy.get(), c.datagram.size()), index, lease_address);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == netlink_walk_result::found) {
      char text[INET_ADDRSTRLEN];
      // The found address is turned back into text to compare with the row's expectation.
      inet_ntop(AF_INET, &r.address, text, sizeof text);
      EXPECT_STREQ(text, c.address);
    }
    if (c.kind == netlink_walk_result::failed) {
      // The rows expect a negative errno to come back as its positive value and any other nonzero
      // code as EPROTO.
      EXPECT_EQ(r.error, c.error);
    }
  }
}

// The receive buffer starts empty and grows by 100 bytes per truncated peek
// until the pending datagram fits, never shrinking. A local datagram socket
// pair stands in for rtnetlink: it reports truncated peeks the same way.
TEST(NetlinkReceive, GrowsBufferUntilTheDatagramFits) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  util::unique_fd sender(pair[0]), receiver(pair[1]);
  struct Step {
    std::size_t datagram, buffer_after;
  };
  // Worked sizes: the first 3000-byte datagram grows the buffer from 0 to 3000 in steps of 100, a
  // 120-byte one leaves it at 3000, 3001 needs 3100, a zero-length datagram returns 0 and keeps
  // 3100, and 3101 needs 3200.
  const Step steps[] = {{3000, 3000}, {3000, 3000}, {120, 3000}, {3001, 3100},
                        {0, 3100},    {3100, 3100}, {3101, 3200}};
  std::vector<std::uint8_t> buffer;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.datagram);
    Bytes datagram(step.datagram);
    // Each byte gets a position-dependent value, so a shifted or partial copy would fail the
    // comparison.
    for (std::size_t i = 0; i < datagram.size(); ++i)
      datagram[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(send(sender.get(), datagram.data(), datagram.size(), 0),
              static_cast<ssize_t>(datagram.size()));
    std::size_t received = receive_netlink_datagram(receiver.get(), buffer);
    EXPECT_EQ(received, step.datagram);
    EXPECT_EQ(buffer.size(), step.buffer_after);
    // Only the datagram's own bytes are compared, since the buffer may be larger than the last
    // datagram.
    EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), buffer.begin()));
  }
}

}  // namespace
