// The built-in schema: the standard attribute types with their names, OIDs,
// supertypes and matching rules, and attribute descriptions (a type and its
// options, RFC 4512 2.5). The directory checks no entry against it: it only
// tells which names are one type and how that type's values match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "match.h"

namespace vyr {

struct AttrType {
  std::string oid;
  std::vector<std::string> names;  // as the RFC spells them; names[0] is the usual one
  std::string canonical;           // names[0] lower-cased
  const AttrType* sup = nullptr;
  Rule equality = Rule::None;
  Rule ordering = Rule::None;
  Rule substrings = Rule::None;
  std::string syntax;  // OID of the syntax
  std::string source;  // the RFC that defines the type
};

// The type that name_or_oid names (case-insensitive; "OID." prefix allowed),
// or null for a type the schema does not know.
const AttrType* find_type(std::string_view name_or_oid);

// Whether t is of or one of its subtypes.
bool is_subtype(const AttrType* t, const AttrType* of);

// Every type of the schema.
const std::vector<AttrType>& all_types();

// An attribute description: a type (known or not) and its options.
struct AttrDesc {
  const AttrType* type = nullptr;    // null: not in the schema
  std::string base;                  // the type as written, lower-cased
  std::vector<std::string> options;  // lower-cased, sorted, without duplicates
  // Lower-cased names and OIDs of the type and of all its subtypes (for an
  // unknown type, base alone): what a stored attribute may be called.
  std::vector<std::string> names;

  // Without with_subtypes, names stays empty (describes() then needs it).
  explicit AttrDesc(std::string_view desc, bool with_subtypes = true);
  AttrDesc() = default;

  // Whether a stored attribute of that description holds values of this
  // one: its type is this type or a subtype, and it carries at least these
  // options (RFC 4512 2.5.2).
  bool describes(std::string_view stored) const;

  // The rules for values of this description; an unknown type matches as
  // case-insensitive strings.
  Rule equality() const { return type ? type->equality : Rule::CaseIgnore; }
  Rule ordering() const { return type ? type->ordering : Rule::CaseIgnore; }
  Rule substrings() const { return type ? type->substrings : Rule::CaseIgnore; }
};

// One key for all descriptions of the same type with the same options,
// whatever name, OID, case or order of options they are written in.
std::string desc_key(std::string_view desc);

// The lower-cased name of a type as a normalised DN writes it: the type's
// first name for a known type, the text lower-cased otherwise.
std::string canonical_type(std::string_view name_or_oid);

}  // namespace vyr
