// Conversion of the catalog's strings to UTF-8 C strings.
#pragma once

#include <optional>
#include <string>

#include "der.h"

namespace sigl::text {

// UTF-16 (big-endian for BMPString, little-endian for name-value values) to
// UTF-8. One trailing zero character is dropped. Odd lengths, unpaired
// surrogates and zero characters inside the text are malformed: nullopt.
std::optional<std::string> from_utf16(der::Bytes bytes, bool big_endian);

// A value given as raw 8-bit bytes. One trailing zero byte is dropped, zero
// bytes inside are malformed. Valid UTF-8 is kept as it is; anything else is
// read as Windows-1252, the code page such values come from.
std::optional<std::string> from_raw8(der::Bytes bytes);

}  // namespace sigl::text
