// Finding this host's own IPv4 address on an interface in the subnet of a
// lease, from the kernel's rtnetlink address dump (RTM_GETADDR), with the
// interface's primary address (SIOCGIFADDR) as the fallback.
#pragma once

#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <vector>

// What one received rtnetlink datagram decided.
struct netlink_walk_result {
  enum kind_type {
    undecided,  // no match and no end of the dump: receive the next datagram
    done,       // NLMSG_DONE before a match: take the fallback
    found,      // `address` is on the interface and its prefix holds the lease
    failed,     // an NLMSG_ERROR answer; `error` is its (positive) errno
  } kind = undecided;
  in_addr address{};
  int error = 0;
};

// Walks the netlink messages of one datagram as received, reading nothing
// outside `datagram`. Addresses must belong to `interface_index` and lie in
// their own prefix around `lease` (both addresses in network order).
netlink_walk_result walk_netlink_datagram(std::span<const std::uint8_t> datagram,
                                          unsigned interface_index, in_addr lease);

// Receives the next datagram on `netlink_socket` whole into `buffer`, first
// peeking to learn whether it fits and growing the buffer 100 bytes at a
// time until it does (to 2000 bytes at once where peeking is refused).
// Returns the number of bytes received; never returns on failure.
std::size_t receive_netlink_datagram(int netlink_socket, std::vector<std::uint8_t>& buffer);

// Asks the kernel for every IPv4 address over `netlink_socket` and returns
// the first on `interface_index` whose prefix holds `lease`; when the dump
// ends without one, the address SIOCGIFADDR gives for `request` on
// `udp_socket`. Never returns on failure: writes its message and exits 1.
in_addr discover_local_address(int netlink_socket, int udp_socket, ifreq request,
                               unsigned interface_index, in_addr lease);
