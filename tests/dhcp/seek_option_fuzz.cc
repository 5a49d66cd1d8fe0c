// Fuzz target for the option walk: the first byte is the wanted code, the
// second the minimum length, the rest the option area. Whatever it returns
// must be a whole qualifying option inside the area.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dhcp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint8_t code = data[0], min_length = data[1];
  // An area of exactly its own size, so that any read past it is caught.
  std::size_t area_size = size - 2;
  auto area = std::make_unique<std::uint8_t[]>(area_size);
  std::memcpy(area.get(), data + 2, area_size);
  const std::uint8_t* first = area.get();
  const std::uint8_t* end = first + area_size;
  const std::uint8_t* found = seek_option(first, end, code, min_length);
  if (found == nullptr) return 0;
  if (found < first || end - found < 3 || *found != code || found[1] < min_length ||
      static_cast<std::size_t>(end - found) < 2u + found[1])
    std::abort();
  return 0;
}
