// Matching rules (RFC 4517) and the string preparation they rest on
// (RFC 4518): a value is prepared into a form in which equal values are
// equal bytes, and for the ordering rules the order of the forms is the
// rule's order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vyr {

enum class Rule : uint8_t {
  None,               // the type has no such rule: an assertion is Undefined
  CaseIgnore,         // caseIgnoreMatch, ...OrderingMatch, ...SubstringsMatch
  CaseExact,          // caseExactMatch, ...
  CaseIgnoreIA5,      // caseIgnoreIA5Match, ...SubstringsMatch
  CaseExactIA5,       // caseExactIA5Match, ...SubstringsMatch
  NumericString,      // numericStringMatch, ...: spaces are insignificant
  Integer,            // integerMatch, integerOrderingMatch
  DistinguishedName,  // distinguishedNameMatch (RFC 4514 equivalence)
  UniqueMember,       // uniqueMemberMatch: a DN and an optional bit string
  TelephoneNumber,    // telephoneNumberMatch, ...: spaces and hyphens are insignificant
  OctetString,        // octetStringMatch: the bytes
  BitString,          // bitStringMatch
  Boolean,            // booleanMatch
  GeneralizedTime,    // generalizedTimeMatch, generalizedTimeOrderingMatch
  ObjectIdentifier,   // objectIdentifierMatch (a numeric OID or a name)
  CaseIgnoreList,     // caseIgnoreListMatch: lines separated by '$'
};

// Where a string stands: a whole value, or a part of a substrings
// assertion. Spaces at the ends of a value are insignificant; at the inner
// ends of substrings they are kept, as one space.
enum class Part { Whole, Initial, Any, Final };

// The RFC 4518 preparation of a UTF-8 string: control characters and the
// characters that change nothing dropped, other spaces made U+0020, NFKC
// normalisation (after full case folding when fold), and runs of spaces
// made one, dropped at the ends that part says. nullopt for bytes that are
// not UTF-8 and for code points that RFC 4518 prohibits (unassigned, private
// use, non-characters, U+FFFD).
std::optional<std::string> prepare_string(std::string_view v, bool fold, Part part);

// The prepared form of v under rule: values that match have equal forms.
// nullopt when v is not of the rule's syntax (an assertion of it is then
// Undefined) and for Rule::None. Strings that are not UTF-8 are compared as
// their bytes (ASCII letters folded by the case-ignore rules).
std::optional<std::string> prepare(Rule rule, std::string_view v, Part part = Part::Whole);

// The order of two prepared values under an ordering rule: below 0, 0 or
// above 0.
int order(Rule rule, std::string_view a, std::string_view b);

// A prepared substrings assertion against a prepared value.
// initial and final are null when the assertion has none.
bool substrings_match(std::string_view value, const std::string* initial,
                      std::span<const std::string> any, const std::string* final);

// The normalised form of a DN (see dn.cc), or nullopt if text is not one.
std::optional<std::string> normalize_dn(std::string_view text);

}  // namespace vyr
