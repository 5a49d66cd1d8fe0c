// Hexadecimal field lists such as 00:11:22:33:44:55 or 1-00-11-22-33-44-55,
// as relinquish takes hardware addresses and client identifiers.
#pragma once

#include <cstdint>
#include <span>

// Stores one byte per non-empty field of `text` (fields split at ':' and
// '-') into `out`, stopping once `out` is full, and returns how many were
// stored. Each field is read as strtol reads base 16 (white space, sign and
// "0x" accepted, stopping at the first non-digit, no digits meaning 0) and
// keeps its low 8 bits. When `hardware_type` is given it is set to 0, and a
// first non-empty field ended by '-' becomes the type instead of a byte.
std::size_t hex_to_bytes(const char* text, std::span<std::uint8_t> out,
                         long* hardware_type = nullptr);
