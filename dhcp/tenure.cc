// tenure: asks the DHCP server on this host how long the lease of an IPv4
// address has left, with one DHCPINFORM (RFC 2131) and the IP address lease
// time option of the reply (RFC 2132, option 51; overload by option 52).
//
// usage: tenure <address>
//
// Prints the time as days, hours, minutes and seconds ("1d2h3m4s", groups
// that are zero left out) or "infinite", without a newline. Exit status 0
// when a lease time was found, 1 otherwise; a server that stays silent for
// three seconds ends the process by SIGALRM. Only a reply from 127.0.0.1
// port 67, the server that was asked, counts: other datagrams are ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dhcp_message.h"
#include "util/standard_fds.h"
#include "util/unique_fd.h"
#include "util/version.h"

namespace {

sockaddr_in local_server() {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(dhcp_server_port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return server;
}

dhcp_message inform_request(in_addr address) {
  dhcp_message m{};
  m.op = dhcp_bootrequest;
  std::memcpy(m.ciaddr.data(), &address, 4);
  m.cookie = dhcp_magic_cookie;
  const std::uint8_t options[] = {dhcp_option_message_type,
                                  1,
                                  dhcp_type_inform,
                                  dhcp_option_parameter_list,
                                  1,
                                  dhcp_option_lease_time,
                                  dhcp_option_end};
  std::memcpy(m.options.data(), options, sizeof options);
  return m;
}

// Receives datagrams until one comes from `server`; returns its length, or
// -1 when receiving fails. Whatever else arrives is dropped, while the
// alarm set by the caller keeps running.
ssize_t receive_reply(int socket_fd, const sockaddr_in& server, dhcp_message& reply) {
  for (;;) {
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    ssize_t n = recvfrom(socket_fd, reply.bytes().data(), dhcp_message_size, 0,
                         reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (n == -1) return -1;
    if (sender_length == sizeof sender && sender.sin_family == AF_INET &&
        sender.sin_port == server.sin_port && sender.sin_addr.s_addr == server.sin_addr.s_addr)
      return n;
  }
}

// The lease-time option of a reply `length` bytes long: from the options
// area, or else from the file and sname fields when option 52 says they
// hold options. nullptr when there is none.
const std::uint8_t* find_lease_time(const dhcp_message& reply, std::size_t length) {
  const std::uint8_t* m = reply.bytes().data();
  const std::uint8_t* options_end = m + length;
  const std::uint8_t* lease =
      seek_option(m + dhcp_options_offset, options_end, dhcp_option_lease_time, 4);
  if (lease != nullptr) return lease;
  const std::uint8_t* overload =
      seek_option(m + dhcp_options_offset, options_end, dhcp_option_overload, 1);
  if (overload == nullptr) return nullptr;
  std::uint8_t v = overload[2];
  if ((v & dhcp_overload_file) != 0)
    lease = seek_option(m + dhcp_file_begin, m + dhcp_file_end, dhcp_option_lease_time, 4);
  if (lease == nullptr && (v & dhcp_overload_sname) != 0)
    lease = seek_option(m + dhcp_sname_begin, m + dhcp_sname_end, dhcp_option_lease_time, 4);
  return lease;
}

void print_lease_time(const std::uint8_t* data) {
  if (data[0] == 255 && data[1] == 255 && data[2] == 255 && data[3] == 255) {
    std::fputs("infinite", stdout);
    return;
  }
  std::uint32_t seconds = static_cast<std::uint32_t>(data[0]) << 24 |
                          static_cast<std::uint32_t>(data[1]) << 16 |
                          static_cast<std::uint32_t>(data[2]) << 8 | data[3];
  if (seconds >= 86400) std::printf("%ud", seconds / 86400);
  if ((seconds / 3600) % 24 != 0) std::printf("%uh", (seconds / 3600) % 24);
  if ((seconds / 60) % 60 != 0) std::printf("%um", (seconds / 60) % 60);
  if (seconds % 60 != 0) std::printf("%us", seconds % 60);
}

}  // namespace

int main(int argc, char** argv) {
  util::open_standard_fds();
  if (util::version_requested(argc, argv)) return util::print_version("tenure");
  util::unique_fd s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (argc < 2) {
    std::fputs("usage: tenure <address>\n", stderr);
    return 1;
  }
  if (!s.valid()) {
    std::perror("cannot create socket");
    return 1;
  }
  in_addr address;
  if (inet_pton(AF_INET, argv[1], &address) <= 0) {
    std::fprintf(stderr, "invalid address: %s\n", argv[1]);
    return 1;
  }

  dhcp_message message = inform_request(address);
  const sockaddr_in server = local_server();
  if (sendto(s.get(), message.bytes().data(), dhcp_message_size, 0,
             reinterpret_cast<const sockaddr*>(&server), sizeof server) == -1) {
    std::perror("sendto failed");
    return 1;
  }

  // No SIGALRM handler: a server that stays silent ends the process.
  alarm(3);
  ssize_t length = receive_reply(s.get(), server, message);
  if (length < static_cast<ssize_t>(dhcp_options_offset)) {
    // A datagram too short to hold the fixed part leaves errno untouched.
    if (length >= 0) errno = EBADMSG;
    std::perror("recv failed");
    return 1;
  }

  const std::uint8_t* lease = find_lease_time(message, static_cast<std::size_t>(length));
  if (lease == nullptr) return 1;
  print_lease_time(lease + 2);
  return 0;
}
