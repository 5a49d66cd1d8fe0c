// Fuzz target for the walk over one received rtnetlink datagram: the first
// four bytes are the interface index, the next four the lease address, the
// rest the datagram.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "local_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint32_t index;
  in_addr lease;
  std::memcpy(&index, data, 4);
  std::memcpy(&lease, data + 4, 4);
  std::size_t length = size - 8;
  auto datagram = std::make_unique<std::uint8_t[]>(length);
  std::memcpy(datagram.get(), data + 8, length);
  netlink_walk_result r = walk_netlink_datagram(std::span(datagram.get(), length), index, lease);
  if (r.kind == netlink_walk_result::found && r.address.s_addr == 0) std::abort();
  if (r.kind == netlink_walk_result::failed && r.error <= 0) std::abort();
  return 0;
}
