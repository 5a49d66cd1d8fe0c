// Pieces shared by the tests of tenure and relinquish: hex text, shell
// set-up inside a test's namespace, and the stand-in DHCP server.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace dhcp_test {

std::string hex(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> unhex(std::string_view text);

// Runs a shell command line and fails the test unless it succeeds.
void must_sh(const std::string& command);

// Adds an interface `name` that is up, with no address: one end of a veth
// pair whose other end, `name`p, is up too.
void add_interface(const std::string& name);

// One datagram as the stand-in recorded it.
struct Datagram {
  std::string from;  // address of the sender
  unsigned from_port = 0;
  std::string to;  // destination address of the IP header
  std::vector<std::uint8_t> bytes;
};

// The stand-in server, started in the current network namespace with
// `args` and listening once the constructor returns.
class Standin {
 public:
  explicit Standin(const std::vector<std::string>& args);
  // The datagrams received so far, waiting until there are at least `count`
  // (a test failure if they do not come).
  std::vector<Datagram> received(std::size_t count) const;

 private:
  std::unique_ptr<harness::Background> process_;
};

}  // namespace dhcp_test
