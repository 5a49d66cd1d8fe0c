// Fuzz target of the search filter parser, matching what parses against a
// small entry.
#include <cstdint>
#include <string_view>

#include "filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vyr::Filter f;
  std::string error;
  if (vyr::parse_filter(text, f, error)) {
    vyr::EntryView e;
    e.dn = "cn=Ann,dc=x";
    e.attrs.push_back({"cn", {"Ann", "a  b"}});
    e.attrs.push_back({"objectclass", {"person", ""}});
    vyr::filter_matches(f, e, "cn=ann,dc=x");
  }
  return 0;
}
