// The one DHCP message shape (RFC 2131, options of RFC 2132) that tenure and
// relinquish build and read, and the walk over one option area of a reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t dhcp_message_size = 548;
inline constexpr std::size_t dhcp_cookie_offset = 236;
inline constexpr std::size_t dhcp_options_offset = 240;
inline constexpr std::uint16_t dhcp_server_port = 67;

// Option areas of a reply, as [begin, end) offsets into the message.
inline constexpr std::size_t dhcp_sname_begin = 44, dhcp_sname_end = 108;
inline constexpr std::size_t dhcp_file_begin = 108, dhcp_file_end = 236;

inline constexpr std::uint8_t dhcp_bootrequest = 1;
inline constexpr std::array<std::uint8_t, 4> dhcp_magic_cookie = {99, 130, 83, 99};

inline constexpr std::uint8_t dhcp_option_pad = 0;
inline constexpr std::uint8_t dhcp_option_lease_time = 51;  // 4 bytes, seconds, big-endian
inline constexpr std::uint8_t dhcp_option_overload = 52;    // 1 byte: bit 1 file, bit 2 sname
inline constexpr std::uint8_t dhcp_option_message_type = 53;
inline constexpr std::uint8_t dhcp_option_server_id = 54;
inline constexpr std::uint8_t dhcp_option_parameter_list = 55;
inline constexpr std::uint8_t dhcp_option_client_id = 61;
inline constexpr std::uint8_t dhcp_option_end = 255;

inline constexpr std::uint8_t dhcp_overload_file = 1;
inline constexpr std::uint8_t dhcp_overload_sname = 2;

inline constexpr std::uint8_t dhcp_type_release = 7;
inline constexpr std::uint8_t dhcp_type_inform = 8;

// Byte arrays only, so the struct has no padding and no alignment beyond one
// byte: it can be sent and received as it lies in memory.
struct dhcp_message {
  std::uint8_t op = 0;     // 1 = BOOTREQUEST
  std::uint8_t htype = 0;  // hardware address type
  std::uint8_t hlen = 0;   // hardware address length, 0 to 16
  std::uint8_t hops = 0;
  std::array<std::uint8_t, 4> xid{};
  std::array<std::uint8_t, 2> secs{};
  std::array<std::uint8_t, 2> flags{};
  std::array<std::uint8_t, 4> ciaddr{};  // network order, as inet_pton gives it
  std::array<std::uint8_t, 4> yiaddr{};
  std::array<std::uint8_t, 4> siaddr{};
  std::array<std::uint8_t, 4> giaddr{};
  std::array<std::uint8_t, 16> chaddr{};
  std::array<std::uint8_t, 64> sname{};
  std::array<std::uint8_t, 128> file{};
  std::array<std::uint8_t, 4> cookie{};
  std::array<std::uint8_t, 308> options{};

  std::span<std::uint8_t, dhcp_message_size> bytes() {
    return std::span<std::uint8_t, dhcp_message_size>(reinterpret_cast<std::uint8_t*>(this),
                                                      dhcp_message_size);
  }
  std::span<const std::uint8_t, dhcp_message_size> bytes() const {
    return std::span<const std::uint8_t, dhcp_message_size>(
        reinterpret_cast<const std::uint8_t*>(this), dhcp_message_size);
  }
};

static_assert(sizeof(dhcp_message) == dhcp_message_size);
static_assert(offsetof(dhcp_message, ciaddr) == 12);
static_assert(offsetof(dhcp_message, chaddr) == 28);
static_assert(offsetof(dhcp_message, sname) == dhcp_sname_begin);
static_assert(offsetof(dhcp_message, file) == dhcp_file_begin);
static_assert(offsetof(dhcp_message, cookie) == dhcp_cookie_offset);
static_assert(offsetof(dhcp_message, options) == dhcp_options_offset);

// Searches the option area [first, end) for an option `code` whose length
// byte is at least `min_length`. Returns the position of its code byte (the
// length byte follows it, then the data), or nullptr when there is none. An
// end option, a truncated option header or an option running past `end` ends
// the search; no byte at or after `end` is read.
const std::uint8_t* seek_option(const std::uint8_t* first, const std::uint8_t* end,
                                std::uint8_t code, std::uint8_t min_length);
