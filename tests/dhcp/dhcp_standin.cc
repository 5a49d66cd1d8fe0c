// dhcp_standin: a minimal DHCP server for the tests and the demo of tenure
// and relinquish. It listens on UDP port 67 (all addresses), writes a line
// for every datagram it receives, and answers a DHCPINFORM (RFC 2131) for
// one configured address with a reply whose areas the caller lays out.
// Self-contained on purpose: it shares no code with the tools it checks.
//
// usage: dhcp_standin [-a addr] [-t seconds] [-o hex] [-f hex] [-s hex]
//                     [-c hex] [-n length] [-F addr:port] [-d addr:port -D hex -N length]
//   -a  answer DHCPINFORMs whose ciaddr is addr (otherwise answer none)
//   -t  lease time for the default options area: 53,1,5, 51,4,<seconds>, 255
//   -o  the reply's options area (from offset 240) as hexadecimal bytes
//   -f  the reply's file field (offset 108), -s its sname field (offset 44)
//   -c  the reply's four bytes at offset 236 (default the magic cookie)
//   -n  length of the reply datagram (default 548, at most 1500)
//   -F  send the reply from addr:port instead of the listening socket
//   -d  before the reply, send a decoy reply from addr:port whose options
//       area is -D and whose length is -N (default 548)
//
// Standard output: "ready" once listening, then per datagram received
//   from <addr>:<port> to <addr> len <n> <hex of the bytes>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

std::vector<std::uint8_t> parse_hex(const char* text) {
  std::vector<std::uint8_t> out;
  std::size_t n = std::strlen(text);
  if (n % 2 != 0) {
    std::fprintf(stderr, "dhcp_standin: odd hex length: %s\n", text);
    std::exit(2);
  }
  for (std::size_t i = 0; i < n; i += 2) {
    std::string pair(text + i, 2);
    char* end;
    unsigned long v = std::strtoul(pair.c_str(), &end, 16);
    if (*end != '\0') {
      std::fprintf(stderr, "dhcp_standin: bad hex: %s\n", text);
      std::exit(2);
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

sockaddr_in parse_endpoint(const char* text) {
  std::string s(text);
  auto colon = s.find(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, s.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "dhcp_standin: bad addr:port: %s\n", text);
    std::exit(2);
  }
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(s.c_str() + colon + 1)));
  return a;
}

int bound_socket(const sockaddr_in& where) {
  int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s < 0) die("socket");
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(s, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) die("bind");
  return s;
}

struct Config {
  bool answer = false;
  in_addr answer_for{};
  std::vector<std::uint8_t> options, file, sname, decoy_options;
  std::vector<std::uint8_t> cookie = {99, 130, 83, 99};
  std::size_t length = 548, decoy_length = 548;
  bool from_other = false, decoy = false;
  sockaddr_in from{}, decoy_from{};
};

// The DHCP message type of a request, from its options area; 0 when absent.
int message_type(const std::uint8_t* m, std::size_t n) {
  std::size_t i = 240;
  while (i < n && m[i] != 255) {
    if (m[i] == 0) {
      ++i;
      continue;
    }
    if (i + 1 >= n || i + 2 + m[i + 1] > n) return 0;
    if (m[i] == 53 && m[i + 1] >= 1) return m[i + 2];
    i += 2 + m[i + 1];
  }
  return 0;
}

std::vector<std::uint8_t> make_reply(const std::uint8_t* request,
                                     const std::vector<std::uint8_t>& options, std::size_t length,
                                     const Config& c) {
  std::vector<std::uint8_t> r(1500, 0);
  r[0] = 2;                               // BOOTREPLY
  std::memcpy(&r[1], request + 1, 3);     // htype, hlen, hops
  std::memcpy(&r[4], request + 4, 4);     // xid
  std::memcpy(&r[12], request + 12, 4);   // ciaddr
  std::memcpy(&r[28], request + 28, 16);  // chaddr
  // std::copy, not memcpy: an area left empty has no storage at all.
  std::copy_n(c.sname.begin(), std::min<std::size_t>(c.sname.size(), 64), r.begin() + 44);
  std::copy_n(c.file.begin(), std::min<std::size_t>(c.file.size(), 128), r.begin() + 108);
  std::copy_n(c.cookie.begin(), std::min<std::size_t>(c.cookie.size(), 4), r.begin() + 236);
  std::copy_n(options.begin(), std::min<std::size_t>(options.size(), 1500 - 240), r.begin() + 240);
  r.resize(length);
  return r;
}

void send_from(int s, const std::vector<std::uint8_t>& reply, const sockaddr_in& to) {
  if (sendto(s, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
      0)
    std::perror("dhcp_standin: sendto");
}

}  // namespace

int main(int argc, char** argv) {
  Config c;
  int opt;
  while ((opt = getopt(argc, argv, "a:t:o:f:s:c:n:F:d:D:N:")) != -1) {
    switch (opt) {
      case 'a':
        if (inet_pton(AF_INET, optarg, &c.answer_for) != 1) die("-a");
        c.answer = true;
        break;
      case 't': {
        auto seconds = static_cast<std::uint32_t>(std::strtoul(optarg, nullptr, 10));
        c.options = {53, 1, 5, 51, 4};
        for (int shift = 24; shift >= 0; shift -= 8)
          c.options.push_back(static_cast<std::uint8_t>(seconds >> shift));
        c.options.push_back(255);
        break;
      }
      case 'o':
        c.options = parse_hex(optarg);
        break;
      case 'f':
        c.file = parse_hex(optarg);
        break;
      case 's':
        c.sname = parse_hex(optarg);
        break;
      case 'c':
        c.cookie = parse_hex(optarg);
        break;
      case 'n':
        c.length = std::min<std::size_t>(std::strtoul(optarg, nullptr, 10), 1500);
        break;
      case 'F':
        c.from_other = true;
        c.from = parse_endpoint(optarg);
        break;
      case 'd':
        c.decoy = true;
        c.decoy_from = parse_endpoint(optarg);
        break;
      case 'D':
        c.decoy_options = parse_hex(optarg);
        break;
      case 'N':
        c.decoy_length = std::min<std::size_t>(std::strtoul(optarg, nullptr, 10), 1500);
        break;
      default:
        std::fputs(
            "usage: dhcp_standin [-a addr] [-t seconds] [-o hex] [-f hex] [-s hex]\n"
            "                    [-c hex] [-n length] [-F addr:port] [-d addr:port -D hex -N "
            "length]\n",
            stderr);
        return 2;
    }
  }

  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(67);
  int listener = bound_socket(any);
  int one = 1;
  setsockopt(listener, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  int other = c.from_other ? bound_socket(c.from) : -1;
  int decoy = c.decoy ? bound_socket(c.decoy_from) : -1;
  std::printf("ready\n");
  std::fflush(stdout);

  for (;;) {
    std::uint8_t m[2048];
    sockaddr_in peer{};
    iovec io{m, sizeof m};
    alignas(cmsghdr) char control[256];
    msghdr h{};
    h.msg_name = &peer;
    h.msg_namelen = sizeof peer;
    h.msg_iov = &io;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    ssize_t n = recvmsg(listener, &h, 0);
    if (n < 0) die("recvmsg");
    in_addr to{};
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm))
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO)
        to = reinterpret_cast<in_pktinfo*>(CMSG_DATA(cm))->ipi_addr;
    char from_text[INET_ADDRSTRLEN], to_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, from_text, sizeof from_text);
    inet_ntop(AF_INET, &to, to_text, sizeof to_text);
    std::string hex;
    for (ssize_t i = 0; i < n; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", m[i]);
      hex += b;
    }
    std::printf("from %s:%u to %s len %zd %s\n", from_text, ntohs(peer.sin_port), to_text, n,
                hex.c_str());
    std::fflush(stdout);

    if (!c.answer || n < 240 || m[0] != 1 || message_type(m, static_cast<std::size_t>(n)) != 8 ||
        std::memcmp(m + 12, &c.answer_for, 4) != 0)
      continue;
    if (c.decoy) send_from(decoy, make_reply(m, c.decoy_options, c.decoy_length, c), peer);
    send_from(c.from_other ? other : listener, make_reply(m, c.options, c.length, c), peer);
  }
}
