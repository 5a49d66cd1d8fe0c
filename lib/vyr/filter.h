// Search filters (RFC 4515): parsing the string form and matching an entry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vyr_internal.h"

namespace vyr {

struct Filter {
  enum class Kind { And, Or, Not, Equal, Present, Substrings, GreaterOrEqual, LessOrEqual };
  Kind kind = Kind::Present;
  std::string attr;
  std::string value;  // folded assertion value (for a DN: its normalised form)
  std::string initial, final;
  std::vector<std::string> any;
  bool has_initial = false, has_final = false;
  std::vector<Filter> subs;
};

// Parses text (with or without the outer parentheses); on failure returns
// false with a message in error.
bool parse_filter(std::string_view text, Filter& out, std::string& error);

// Whether the entry matches. dn_casefold is the entry's normalised DN.
bool filter_matches(const Filter& f, const EntryView& entry, std::string_view dn_casefold);

}  // namespace vyr
