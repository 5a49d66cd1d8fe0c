/*
 * Finds a local IPv4 address on one interface whose prefix covers a lease by walking the kernel's
 * rtnetlink address dump. discover_local_address sends one RTM_GETADDR dump request, then loops:
 * receive_netlink_datagram reads the next datagram whole into a buffer that only grows, and
 * walk_netlink_datagram judges it. A match returns that address, NLMSG_DONE switches to
 * SIOCGIFADDR on the UDP socket, an error answer exits, and anything else receives again. Failures
 * print a message and exit with status 1.
 */
#include "local_address.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "util/io.h"

namespace {

// Offsets in the kernel's nlmsghdr, ifaddrmsg and rtattr, which the walk
// reads field by field so that no byte is read beyond what was received.
constexpr std::size_t nlmsg_header_size = 16;    // len 0..4, type 4..6
constexpr std::size_t ifaddr_message_size = 24;  // header, then family 16, prefixlen 17, index 20
constexpr std::size_t rtattr_header_size = 4;    // len 0..2, type 2..4

// memcpy reads without any alignment demand and in host byte order, the order netlink headers use.
std::uint32_t read_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint16_t read_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Rounds up to the 4-byte netlink alignment: 5 becomes 8, 8 stays 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// The last IFA_LOCAL address among the attributes, 0.0.0.0 when there is none.
in_addr scan_local_attribute(std::span<const std::uint8_t> attributes) {
  in_addr address{};
  while (attributes.size() >= rtattr_header_size) {
    std::size_t length = read_u16(attributes.data());
    // An attribute length counts its own 4-byte header; one shorter than that or longer than what
    // remains ends the scan.
    if (length < rtattr_header_size || length > attributes.size()) break;
    if (read_u16(attributes.data() + 2) == IFA_LOCAL && length >= rtattr_header_size + 4)
      std::memcpy(&address, attributes.data() + rtattr_header_size, 4);
    std::size_t step = align4(length);
    if (step > attributes.size()) break;
    attributes = attributes.subspan(step);
  }
  return address;
}

// Whether `address` and `lease` agree in the `prefix_length` leading bits.
bool same_prefix(in_addr address, in_addr lease, unsigned prefix_length) {
  std::uint32_t mask = 0;
  // 32 is split off because shifting a 32-bit value by 32 is undefined; prefix 24 gives
  // 0xffffff00, and prefix 0 a mask of 0 that every address matches.
  if (prefix_length >= 32)
    mask = ~std::uint32_t{0};
  else if (prefix_length > 0)
    mask = ~std::uint32_t{0} << (32 - prefix_length);
  // Both addresses go to host order so the mask's leading bits line up with the first octets.
  return ((ntohl(address.s_addr) ^ ntohl(lease.s_addr)) & mask) == 0;
}

[[noreturn]] void fail_with_errno(const char* text, int error) {
  // perror prints the text with errno's message, so the code is stored in errno first.
  errno = error;
  std::perror(text);
  std::exit(1);
}

void send_address_dump_request(int netlink_socket) {
  struct {
    nlmsghdr header;
    rtgenmsg body;
    std::uint8_t alignment[3];
  } request{};
  // The 16-byte header, 1-byte rtgenmsg and 3 padding bytes give the 4-aligned length set in
  // nlmsg_len.
  static_assert(sizeof request == 20);
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  // NLM_F_ROOT with NLM_F_MATCH asks for a dump of all addresses; AF_INET below limits it to IPv4.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT | NLM_F_MATCH;
  request.header.nlmsg_seq = 1;
  request.header.nlmsg_pid = 0;
  request.body.rtgen_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(netlink_socket, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) == -1) {
    std::perror("sendto failed");
    std::exit(1);
  }
}

// Grows `buffer` to `size` bytes, keeping its contents; allocation failure
// ends the program as a failed receive would.
void grow(std::vector<std::uint8_t>& buffer, std::size_t size) {
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    fail_with_errno("netlink", ENOMEM);
  }
}

in_addr primary_address(int udp_socket, ifreq request) {
  // request is a copy, so setting the family leaves the caller's ifreq untouched.
  request.ifr_addr.sa_family = AF_INET;
  if (ioctl(udp_socket, SIOCGIFADDR, &request) == -1) {
    std::fputs("error: local IPv4 address not found\n", stderr);
    std::exit(1);
  }
  sockaddr_in address;
  std::memcpy(&address, &request.ifr_addr, sizeof address);
  return address.sin_addr;
}

}  // namespace

netlink_walk_result walk_netlink_datagram(std::span<const std::uint8_t> datagram,
                                          unsigned interface_index, in_addr lease) {
  netlink_walk_result result;
  while (datagram.size() >= nlmsg_header_size) {
    const std::uint8_t* message = datagram.data();
    std::uint32_t length = read_u32(message);
    // A length below the header or past the received bytes ends the walk with the default kind,
    // undecided.
    if (length < nlmsg_header_size || length > datagram.size()) break;
    std::uint16_t type = read_u16(message + 4);
    if (type == NLMSG_DONE) {
      result.kind = netlink_walk_result::done;
      return result;
    }
    if (type == NLMSG_ERROR) {
      // The kernel answers with a negated errno; 0 is a plain
      // acknowledgement, which carries nothing. Anything else is no errno
      // and is reported as a protocol error.
      std::int32_t code = 1;
      // code starts at 1, so an error message too short to hold its code counts as a failure and
      // is reported as EPROTO.
      if (length >= nlmsg_header_size + sizeof code)
        std::memcpy(&code, message + nlmsg_header_size, sizeof code);
      if (code != 0) {
        result.kind = netlink_walk_result::failed;
        // Values from -4095 to -1 are taken as negated errno values, so -13 gives 13.
        result.error = code < 0 && code >= -4095 ? -code : EPROTO;
        return result;
      }
    }
    // Only IPv4 addresses of the asked interface are examined; their attributes start after byte
    // 24 and end at this message's length.
    if (type == RTM_NEWADDR && length >= ifaddr_message_size &&
        read_u32(message + 20) == interface_index && message[16] == AF_INET) {
      in_addr address =
          scan_local_attribute(datagram.subspan(ifaddr_message_size, length - ifaddr_message_size));
      if (address.s_addr != 0 && same_prefix(address, lease, message[17])) {
        result.kind = netlink_walk_result::found;
        result.address = address;
        return result;
      }
    }
    // Acknowledgements and non-matching messages reach this point; messages are padded to 4 bytes,
    // so the next one starts at the aligned length.
    std::size_t step = align4(length);
    if (step > datagram.size()) break;
    datagram = datagram.subspan(step);
  }
  return result;
}

std::size_t receive_netlink_datagram(int netlink_socket, std::vector<std::uint8_t>& buffer) {
  iovec io{};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  for (;;) {
    io.iov_base = buffer.data();
    io.iov_len = buffer.size();
    message.msg_flags = 0;
    ssize_t peeked =
        util::retry_on_eintr([&] { return recvmsg(netlink_socket, &message, MSG_PEEK); });
    // Where peeking is refused the buffer jumps to 2000 bytes and the loop ends without peeking
    // again.
    if (peeked == -1 && errno == EOPNOTSUPP && buffer.size() < 2000) grow(buffer, 2000);
    // A truncated peek leaves the datagram queued; growing by 100 bytes per peek, a 350-byte
    // datagram fits an empty buffer at 400 bytes.
    if (peeked != -1 && (message.msg_flags & MSG_TRUNC) != 0) {
      grow(buffer, buffer.size() + 100);
      continue;
    }
    break;
  }
  // Growing may have moved the vector's storage, so the iovec is pointed at it again.
  io.iov_base = buffer.data();
  io.iov_len = buffer.size();
  ssize_t received = util::retry_on_eintr([&] { return recvmsg(netlink_socket, &message, 0); });
  if (received < 0) {
    std::perror("netlink");
    std::exit(1);
  }
  return static_cast<std::size_t>(received);
}

in_addr discover_local_address(int netlink_socket, int udp_socket, ifreq request,
                               unsigned interface_index, in_addr lease) {
  send_address_dump_request(netlink_socket);
  // Starts empty and only grows, so a datagram that once fitted always will.
  std::vector<std::uint8_t> buffer;
  for (;;) {
    std::size_t received = receive_netlink_datagram(netlink_socket, buffer);
    netlink_walk_result r =
        walk_netlink_datagram(std::span(buffer.data(), received), interface_index, lease);
    switch (r.kind) {
      case netlink_walk_result::found:
        return r.address;
      case netlink_walk_result::done:
        return primary_address(udp_socket, request);
      case netlink_walk_result::failed:
        // fail_with_errno does not return, so this case needs no break.
        fail_with_errno("netlink", r.error);
      case netlink_walk_result::undecided:
        break;
    }
  }
}
