/*
 * Splits text at ':' and '-' and turns each field into one byte through a bounded strtol copy,
 * optionally taking a leading field as a hardware type.
 */
#include "hex_fields.h"

#include <cstdlib>
#include <cstring>
#include <string>

std::size_t hex_to_bytes(const char* text, std::span<std::uint8_t> out, long* hardware_type) {
  if (hardware_type != nullptr) *hardware_type = 0;
  std::size_t stored = 0;
  bool first_field = true;
  const char* p = text;
  while (stored < out.size()) {
    std::size_t field_length = std::strcspn(p, ":-");
    char separator = p[field_length];
    if (field_length > 0) {
      // strtol must not read past the field, so it gets a copy of its own.
      std::string field(p, field_length);
      long value = std::strtol(field.c_str(), nullptr, 16);
      // With a type wanted, "6-00:11" gives type 6 and bytes 00 11; empty fields, as in "::1", are
      // skipped and leave first_field set.
      if (first_field && hardware_type != nullptr && separator == '-') {
        *hardware_type = value;
      } else {
        out[stored++] = static_cast<std::uint8_t>(value & 0xff);
      }
      first_field = false;
    }
    if (separator == '\0') break;
    p += field_length + 1;
  }
  return stored;
}
