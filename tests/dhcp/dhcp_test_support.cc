#include "dhcp_test_support.h"

#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace dhcp_test {
namespace {

// Polls `ready` every 10 ms for up to ten seconds: long enough for a loaded
// machine, short enough that a broken helper fails the test instead of
// hanging it. The stand-in's output file appears only once its process has
// opened it, so a failed read just means "not yet".
template <typename F>
bool wait_for(F ready) {
  for (int i = 0; i <= 1000; ++i) {
    try {
      if (ready()) return true;
    } catch (const std::exception&) {
    }
    usleep(10000);
  }
  return false;
}

std::vector<Datagram> parse_records(const std::string& out) {
  std::vector<Datagram> records;
  // A line still being written has no newline yet and waits for the next look.
  std::istringstream lines(out.substr(0, out.rfind('\n') + 1));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("from ", 0) != 0) continue;
    std::istringstream f(line);
    std::string word, from, to, hex_bytes;
    std::size_t length = 0;
    f >> word >> from >> word >> to >> word >> length >> hex_bytes;
    Datagram d;
    auto colon = from.find(':');
    d.from = from.substr(0, colon);
    d.from_port = static_cast<unsigned>(std::stoul(from.substr(colon + 1)));
    d.to = to;
    d.bytes = unhex(hex_bytes);
    if (d.bytes.size() != length) throw std::runtime_error("bad stand-in record: " + line);
    records.push_back(std::move(d));
  }
  return records;
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

void must_sh(const std::string& command) {
  harness::Result r = harness::sh(command);
  ASSERT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
}

void add_interface(const std::string& name) {
  must_sh("ip link add " + name + " type veth peer name " + name + "p && ip link set " + name +
          "p up && ip link set " + name + " up");
}

Standin::Standin(const std::vector<std::string>& args)
    : process_(std::make_unique<harness::Background>(harness::tool_path("dhcp_standin"), args)) {
  bool ready = wait_for([&] { return process_->out_so_far().rfind("ready\n", 0) == 0; });
  EXPECT_TRUE(ready) << "stand-in did not start: " << process_->err_so_far();
}

std::vector<Datagram> Standin::received(std::size_t count) const {
  std::vector<Datagram> records;
  bool enough = wait_for([&] {
    records = parse_records(process_->out_so_far());
    return records.size() >= count;
  });
  EXPECT_TRUE(enough) << "stand-in received " << records.size() << " datagrams, wanted " << count
                      << "\n"
                      << process_->err_so_far();
  return records;
}

}  // namespace dhcp_test
