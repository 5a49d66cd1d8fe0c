// relinquish: releases a client's lease on the DHCP server of this host, on
// the client's behalf, with one DHCPRELEASE (RFC 2131) sent through the
// lease's interface to this host's own address in the lease's subnet.
//
// usage: relinquish <interface> <addr> <mac> [<client_id>]
//
// <mac> is hexadecimal fields split by ':' or '-', optionally led by a
// hardware type ended by '-' (6-00:11:22:33:44:55); <client_id> is
// hexadecimal fields too, "*" meaning none. Prints nothing; exit status 0
// when the release was sent, 1 for every failure.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "dhcp_message.h"
#include "hex_fields.h"
#include "local_address.h"
#include "util/standard_fds.h"
#include "util/unique_fd.h"
#include "util/version.h"

namespace {

// The release: chaddr and hlen from <mac>, the local address as the server
// identifier, and the client identifier when there is one (`client_id`
// null otherwise).
dhcp_message release_request(in_addr lease, in_addr local, const char* mac, const char* client_id) {
  dhcp_message m{};
  long hardware_type;
  m.hlen = static_cast<std::uint8_t>(hex_to_bytes(mac, m.chaddr, &hardware_type));
  m.htype = hardware_type != 0 ? static_cast<std::uint8_t>(hardware_type & 0xff) : 1;
  m.op = dhcp_bootrequest;
  std::memcpy(m.ciaddr.data(), &lease, 4);
  m.cookie = dhcp_magic_cookie;

  std::span<std::uint8_t> options = m.options;
  options[0] = dhcp_option_message_type;
  options[1] = 1;
  options[2] = dhcp_type_release;
  options[3] = dhcp_option_server_id;
  options[4] = 4;
  std::memcpy(&options[5], &local, 4);
  std::size_t end = 9;
  if (client_id != nullptr) {
    options[9] = dhcp_option_client_id;
    std::size_t n = hex_to_bytes(client_id, options.subspan(11, 255));
    options[10] = static_cast<std::uint8_t>(n);
    end = 11 + n;
  }
  options[end] = dhcp_option_end;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  util::open_standard_fds();
  if (util::version_requested(argc, argv)) return util::print_version("relinquish");
  util::unique_fd udp(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  int udp_errno = errno;
  util::unique_fd netlink(socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE));
  if (argc != 4 && argc != 5) {
    std::fputs("usage: relinquish <interface> <addr> <mac> [<client_id>]\n", stderr);
    return 1;
  }
  if (!udp.valid() || !netlink.valid()) {
    if (!udp.valid()) errno = udp_errno;
    std::perror("cannot create socket");
    return 1;
  }
  const char* interface = argv[1];
  const char* client_id = argc == 5 && std::strcmp(argv[4], "*") != 0 ? argv[4] : nullptr;

  ifreq request{};
  std::strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
  if (setsockopt(udp.get(), SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof request) == -1) {
    std::perror("cannot setup interface");
    return 1;
  }
  in_addr lease;
  int converted = inet_pton(AF_INET, argv[2], &lease);
  if (converted <= 0) {
    // inet_pton leaves errno alone when the text is no address.
    if (converted == 0) errno = EINVAL;
    std::perror("invalid ip address");
    return 1;
  }
  unsigned interface_index = if_nametoindex(interface);

  in_addr local = discover_local_address(netlink.get(), udp.get(), request, interface_index, lease);

  dhcp_message release = release_request(lease, local, argv[3], client_id);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(dhcp_server_port);
  server.sin_addr = local;
  if (sendto(udp.get(), release.bytes().data(), dhcp_message_size, 0,
             reinterpret_cast<const sockaddr*>(&server), sizeof server) == -1) {
    std::perror("sendto failed");
    return 1;
  }
  return 0;
}
