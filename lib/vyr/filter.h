// Search filters (RFC 4515): parsing the string form and matching an entry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "match.h"
#include "schema.h"
#include "vyr_internal.h"

namespace vyr {

struct Filter {
  enum class Kind { And, Or, Not, Equal, Present, Substrings, GreaterOrEqual, LessOrEqual };
  Kind kind = Kind::Present;
  std::string attr;        // as written
  AttrDesc desc;           // the type it names, with the names of its subtypes
  bool is_dn = false;      // distinguishedName: the entry's own DN
  Rule rule = Rule::None;  // the rule the assertion is evaluated by
  bool undefined = false;  // no such rule, or a value not of its syntax
  std::string value;       // the prepared assertion value
  std::string initial, final;
  std::vector<std::string> any;
  bool has_initial = false, has_final = false;
  std::vector<Filter> subs;
};

// Parses text (with or without the outer parentheses); on failure returns
// false with a message in error.
bool parse_filter(std::string_view text, Filter& out, std::string& error);

// RFC 4511 4.5.1.7: a filter is True, False or Undefined for an entry.
enum class Truth { False, True, Undefined };
Truth evaluate(const Filter& f, const EntryView& entry, std::string_view dn_casefold);

// Whether the entry matches (the filter is True). dn_casefold is the
// entry's normalised DN.
inline bool filter_matches(const Filter& f, const EntryView& entry, std::string_view dn_casefold) {
  return evaluate(f, entry, dn_casefold) == Truth::True;
}

}  // namespace vyr
