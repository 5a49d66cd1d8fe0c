// The built-in schema and the matching rules, each row what RFC 4517 and
// RFC 4518 make of the values.
#include "match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema.h"

namespace {

using vyr::Part;
using vyr::Rule;

// Row: a matching rule, two raw values, and whether their prepared forms must be equal.
struct Equality {
  Rule rule;
  const char* a;
  const char* b;
  bool equal;
};

// Expected equalities, worked: integers ignore leading zeros and the sign of zero; times are moved
// to UTC, so 00:00-0130 is 01:30Z and 23:30-0100 on 31 December is 00:30Z of the next year; ".5"
// of an hour is 30 minutes, and ".100" and ",1" are both a tenth of a second. In a case-ignore
// list '$' separates, so "a$b" is not "a b". A UniqueMember DN is normalized while its bit string
// must match exactly.
const Equality kEquality[] = {
    {Rule::CaseIgnore, "K\xC3\xB6ln", "K\xC3\x96LN", true},              // Köln, KÖLN
    {Rule::CaseIgnore, "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},  // été, ÉTÉ
    {Rule::CaseIgnore, "  Test   User ", "test user", true},
    {Rule::CaseIgnore, "Test User", "TestUser", false},
    {Rule::CaseIgnore,
     "Stra\xC3\x9F"
     "e",
     "STRASSE", true},                                   // full case folding
    {Rule::CaseIgnore, "\xEF\xAC\x81le", "FILE", true},  // U+FB01 ligature, NFKC
    {Rule::CaseIgnore, "e\xCC\x81", "\xC3\x89", true},   // e + U+0301, É
    {Rule::CaseIgnore, "co\xC2\xADop", "coop", true},    // soft hyphen
    {Rule::CaseIgnore, "a\tb", "a b", true},             // tab is a space
    {Rule::CaseIgnore,
     "a\xC2\xA0\xE2\x80\x83"
     "b",
     "a b", true},  // NBSP, EM SPACE
    {Rule::CaseIgnore,
     "a\x01"
     "b",
     "ab", true},  // controls go
    {Rule::CaseIgnore, "\xCE\xA3\xCE\xB9\xCF\x83", "\xCF\x83\xCE\xB9\xCF\x82", true},  // Σισ, σις
    {Rule::CaseIgnore, "\xFF Ab", "\xFF  aB ", true},  // not UTF-8: bytes
    {Rule::CaseIgnore,
     "\xFF"
     "a",
     "\xFE"
     "a",
     false},
    {Rule::CaseExact, "K\xC3\xB6ln", "K\xC3\x96LN", false},
    {Rule::CaseExact, " K\xC3\xB6ln  am  Rhein", "Ko\xCC\x88ln am Rhein", true},
    {Rule::CaseExact, "abc", "ABC", false},
    {Rule::CaseIgnoreIA5, "User@Example.COM", "user@example.com", true},
    {Rule::CaseExactIA5, "/home/User", "/home/user", false},
    {Rule::TelephoneNumber, "+1 408 555 1862", "+14085551862", true},
    {Rule::TelephoneNumber, "+1-408-555-0002", "+1 408 555 0002", true},
    {Rule::TelephoneNumber, "+1 408 555 0002", "+1 408 555 0003", false},
    {Rule::TelephoneNumber,
     "+1\xE2\x80\x91"
     "408",
     "+1408", true},  // U+2011 hyphen
    {Rule::NumericString, "1 234 5", "12345", true},
    {Rule::Integer, "1000", "01000", true},
    {Rule::Integer, "-0", "0", true},
    {Rule::Integer, "-12", "12", false},
    {Rule::DistinguishedName, "CN=Test User , OU=People,DC=example,DC=com",
     "cn=test user,ou=people,dc=example,dc=com", true},
    {Rule::DistinguishedName, "cn=a,o=x", "cn=b,o=x", false},
    {Rule::UniqueMember, "cn=A,o=X#'0101'B", "CN=a , O=x#'0101'B", true},
    {Rule::UniqueMember, "cn=A,o=X#'0101'B", "cn=A,o=X#'0110'B", false},
    {Rule::UniqueMember, "cn=A,o=X", "CN=a,O=x", true},
    {Rule::OctetString, "Secret", "secret", false},
    {Rule::OctetString, "a b", "a b", true},
    {Rule::Boolean, "true", "TRUE", true},
    {Rule::Boolean, "TRUE", "FALSE", false},
    {Rule::GeneralizedTime, "20240101120000Z", "20240101130000+0100", true},
    {Rule::GeneralizedTime, "202401011200Z", "20240101120000Z", true},
    {Rule::GeneralizedTime, "2024010112.5Z", "20240101123000Z", true},
    {Rule::GeneralizedTime, "20240101000000-0130", "20240101013000Z", true},
    {Rule::GeneralizedTime, "20231231233000-0100", "20240101003000Z", true},
    {Rule::GeneralizedTime, "20240101120000.100Z", "20240101120000,1Z", true},
    {Rule::ObjectIdentifier, "inetOrgPerson", "INETORGPERSON", true},
    {Rule::CaseIgnoreList, "1 Main St $ Springfield", "1 main st$springfield", true},
    {Rule::CaseIgnoreList, "a$b", "a b", false},
};

TEST(Match, EqualityOfPreparedValues) {
  for (const auto& c : kEquality) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    // prepare returns an empty result for a value outside the rule's syntax; equality is plain
    // string equality of the prepared forms.
    auto a = vyr::prepare(c.rule, c.a), b = vyr::prepare(c.rule, c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.equal) << *a << " | " << *b;
    // Preparing a prepared value changes nothing.
    auto again = vyr::prepare(c.rule, *a);
    // A prepared value must itself be valid input for the same rule.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);
  }
}

// Values each rule must refuse; Rule::None refuses anything, so an attribute with no rule never
// matches.
TEST(Match, ValuesNotOfTheSyntax) {
  const std::pair<Rule, const char*> kBad[] = {
      {Rule::None, "anything"},
      {Rule::Integer, "12a"},
      {Rule::Integer, ""},
      {Rule::Integer, "-"},
      {Rule::Integer, "1 000"},
      {Rule::NumericString, "12a"},
      {Rule::Boolean, "yes"},
      {Rule::GeneralizedTime, "20240101120000"},   // no time zone
      {Rule::GeneralizedTime, "20240230120000Z"},  // 30 February
      {Rule::GeneralizedTime, "20230229120000Z"},  // not a leap year
      {Rule::GeneralizedTime, "20240101246000Z"},
      {Rule::GeneralizedTime, "20240101120000+2400"},
      {Rule::GeneralizedTime, "20240101120000.Z"},
      {Rule::GeneralizedTime, "99991231230000-0100"},  // after year 9999 in UTC
      {Rule::DistinguishedName, "not a dn"},
      {Rule::UniqueMember, "no dn#'01'B"},
  };
  // The last time row is 9999-12-31 23:00 at -0100, which is 10000-01-01 in UTC and out of range.
  for (const auto& [rule, v] : kBad) EXPECT_FALSE(vyr::prepare(rule, v)) << v;
  // 29 February is accepted in 2024, a leap year, as the contrast to the 2023 row.
  EXPECT_TRUE(vyr::prepare(Rule::GeneralizedTime, "20240229120000Z"));
}

// order gives the sign of a comparison of prepared values; each row is also checked reversed to
// prove it antisymmetric.
TEST(Match, Ordering) {
  struct Row {
    Rule rule;
    const char* a;
    const char* b;
    int sign;
  };
  // Integers order by value, not text: "999" is below "1000" though '9' > '1'. 00:00+0100 on 1
  // January is 23:00Z on 31 December, before 23:30Z.
  const Row kRows[] = {
      {Rule::Integer, "999", "1000", -1},
      {Rule::Integer, "20000", "1000", 1},
      {Rule::Integer, "-5", "3", -1},
      {Rule::Integer, "-10", "-9", -1},
      {Rule::Integer, "007", "7", 0},
      {Rule::GeneralizedTime, "20240101000000Z", "20231231235959Z", 1},
      {Rule::GeneralizedTime, "20240101000000.5Z", "20240101000000Z", 1},
      {Rule::GeneralizedTime, "20240101000000+0100", "20231231233000Z", -1},
      {Rule::CaseIgnore, "apple", "Banana", -1},
      {Rule::CaseIgnore, "\xC3\x84pfel", "\xC3\xA4PFEL", 0},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(std::string(r.a) + " | " + r.b);
    auto a = vyr::prepare(r.rule, r.a), b = vyr::prepare(r.rule, r.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(vyr::order(r.rule, *a, *b), r.sign);
    EXPECT_EQ(vyr::order(r.rule, *b, *a), -r.sign);
  }
}

// Row: a value, its substring pieces (null for an absent initial or final), and whether they
// match.
TEST(Match, Substrings) {
  struct Row {
    Rule rule;
    const char* value;
    const char* initial;  // null: none
    std::vector<const char*> any;
    const char* final;
    bool match;
  };
  // "abcabc" fails because initial, any and final may not overlap and need nine characters.
  // "TestUser" fails because the initial piece keeps its trailing space.
  const Row kRows[] = {
      {Rule::CaseIgnore, "\xC3\xA9t\xC3\xA9", nullptr, {}, "\xC3\x89T\xC3\x89", true},
      {Rule::CaseIgnore, "Test   User", "test ", {}, nullptr, true},
      {Rule::CaseIgnore, "TestUser", "test ", {}, nullptr, false},
      {Rule::CaseIgnore, "a quick  brown fox", nullptr, {"QUICK BROWN"}, nullptr, true},
      {Rule::CaseIgnore, "abcabc", "abc", {"abc"}, "abc", false},
      {Rule::CaseIgnore, "abcabcabc", "abc", {"abc"}, "abc", true},
      {Rule::TelephoneNumber, "+1 408 555 1862", nullptr, {"408-555"}, nullptr, true},
      {Rule::TelephoneNumber, "+1 408 555 1862", "+1408", {}, "1862", true},
      {Rule::CaseIgnoreIA5, "User@Example.COM", nullptr, {}, "@EXAMPLE.com", true},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.value);
    auto v = vyr::prepare(r.rule, r.value);
    ASSERT_TRUE(v);
    std::optional<std::string> initial, final;
    // Each piece is prepared with its Part, which decides which edge spaces it keeps.
    if (r.initial) initial = vyr::prepare(r.rule, r.initial, Part::Initial);
    if (r.final) final = vyr::prepare(r.rule, r.final, Part::Final);
    std::vector<std::string> any;
    // An any piece is dereferenced unchecked, so every any string in the table must prepare.
    for (const char* a : r.any) any.push_back(*vyr::prepare(r.rule, a, Part::Any));
    EXPECT_EQ(
        vyr::substrings_match(*v, initial ? &*initial : nullptr, any, final ? &*final : nullptr),
        r.match);
  }
}

TEST(Match, StringPreparationRefusesProhibitedCodePoints) {
  // U+E000 (private use), U+FFFD, U+0378 (unassigned), U+FDD0 (non-character).
  for (const char* v : {"a\xEE\x80\x80", "a\xEF\xBF\xBD", "a\xCD\xB8", "a\xEF\xB7\x90"}) {
    // The prohibited code points make string preparation fail.
    EXPECT_FALSE(vyr::prepare_string(v, true, Part::Whole)) << v;
    // The rules then compare such a string as bytes, ASCII folded.
    EXPECT_EQ(vyr::prepare(Rule::CaseIgnore, std::string("  A ") + v), std::string("a ") + v);
  }
  // A lone lead byte is cut-off UTF-8 and is refused.
  EXPECT_FALSE(vyr::prepare_string("\xC3", true, Part::Whole));
  // A value of only spaces prepares to the empty string.
  EXPECT_EQ(vyr::prepare_string("  ", true, Part::Whole), "");
  // Worked for "  a  ": Any keeps one space at each side, Initial only the trailing one, Final
  // only the leading one, and Whole neither.
  EXPECT_EQ(vyr::prepare_string("  a  ", true, Part::Any), " a ");
  EXPECT_EQ(vyr::prepare_string("  a  ", true, Part::Initial), "a ");
  EXPECT_EQ(vyr::prepare_string("  a  ", true, Part::Final), " a");
}

// NFKC expands some code points many times (U+FDFA to 18 characters), so
// a prepared value may be longer than the value, but only in proportion.
TEST(Match, PreparedFormGrowsInProportionToTheValue) {
  auto prepared_size = [](size_t n) {
    std::string v;
    // Each iteration appends the three bytes of U+FDFA and a space.
    for (size_t i = 0; i < n; ++i) v += "\xEF\xB7\xBA ";  // U+FDFA and a space
    auto p = vyr::prepare(Rule::CaseIgnore, v);
    return p ? p->size() : 0;
  };
  size_t small = prepared_size(1000), large = prepared_size(4000);
  // Over 18 bytes per copy proves the expansion actually happened.
  ASSERT_GT(small, 1000u * 18);
  // Four times the input gives at most four times the output plus a little, so the growth is
  // linear.
  EXPECT_LE(large, 4 * small + 4);
}

TEST(Schema, NamesAndOidsOfOneType) {
  // find_type resolves short names, long names, any letter case, bare OIDs and the "oid." prefix
  // to one row. A name with options, an unknown name or an empty name gives null.
  const vyr::AttrType* cn = vyr::find_type("cn");
  ASSERT_NE(cn, nullptr);
  for (const char* n : {"CN", "commonName", "COMMONNAME", "2.5.4.3", "oid.2.5.4.3"})
    EXPECT_EQ(vyr::find_type(n), cn) << n;
  EXPECT_EQ(vyr::find_type("cn;lang-fr"), nullptr);
  EXPECT_EQ(vyr::find_type("noSuchType"), nullptr);
  EXPECT_EQ(vyr::find_type(""), nullptr);
  // Every name and OID of the table finds its own row, and no two rows
  // share one.
  size_t keys = 0;
  for (const auto& t : vyr::all_types()) {
    EXPECT_EQ(vyr::find_type(t.oid), &t) << t.oid;
    for (const auto& n : t.names) EXPECT_EQ(vyr::find_type(n), &t) << n;
    // Each row contributes one OID key plus its names.
    keys += 1 + t.names.size();
    EXPECT_FALSE(t.source.empty());
    // rfind with position 0 is a prefix test, so every syntax must be an OID under 1.3.6.1.
    EXPECT_EQ(t.syntax.rfind("1.3.6.1.", 0), 0u) << t.oid;
  }
  // More keys than rows means at least one row has a name besides its OID.
  EXPECT_GT(keys, vyr::all_types().size());
}

TEST(Schema, RulesOfStandardTypes) {
  struct Row {
    const char* type;
    Rule equality, ordering, substrings;
  };
  const Row kRows[] = {
      {"cn", Rule::CaseIgnore, Rule::None, Rule::CaseIgnore},  // from its supertype name
      {"c", Rule::CaseIgnore, Rule::None, Rule::CaseIgnore},
      {"uidNumber", Rule::Integer, Rule::Integer, Rule::None},
      {"gidNumber", Rule::Integer, Rule::Integer, Rule::None},
      {"member", Rule::DistinguishedName, Rule::None, Rule::None},
      {"uniqueMember", Rule::UniqueMember, Rule::None, Rule::None},
      {"telephoneNumber", Rule::TelephoneNumber, Rule::None, Rule::TelephoneNumber},
      {"mail", Rule::CaseIgnoreIA5, Rule::None, Rule::CaseIgnoreIA5},
      {"dc", Rule::CaseIgnoreIA5, Rule::None, Rule::CaseIgnoreIA5},
      {"memberUid", Rule::CaseExactIA5, Rule::None, Rule::CaseExactIA5},
      {"homeDirectory", Rule::CaseExactIA5, Rule::None, Rule::None},
      {"userPassword", Rule::OctetString, Rule::None, Rule::None},
      {"objectClass", Rule::ObjectIdentifier, Rule::None, Rule::None},
      {"jpegPhoto", Rule::None, Rule::None, Rule::None},
      {"x121Address", Rule::NumericString, Rule::None, Rule::NumericString},
      {"modifyTimestamp", Rule::GeneralizedTime, Rule::GeneralizedTime, Rule::None},
      {"dnQualifier", Rule::CaseIgnore, Rule::CaseIgnore, Rule::CaseIgnore},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.type);
    const vyr::AttrType* t = vyr::find_type(r.type);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->equality, r.equality);
    EXPECT_EQ(t->ordering, r.ordering);
    EXPECT_EQ(t->substrings, r.substrings);
  }
  // is_subtype is directional: sn is a subtype of name, but name is not a subtype of sn.
  EXPECT_TRUE(vyr::is_subtype(vyr::find_type("member"), vyr::find_type("distinguishedName")));
  EXPECT_TRUE(vyr::is_subtype(vyr::find_type("sn"), vyr::find_type("name")));
  EXPECT_FALSE(vyr::is_subtype(vyr::find_type("name"), vyr::find_type("sn")));
}

TEST(Schema, DescriptionsAndTheirSubtypes) {
  struct Row {
    const char* asked;
    const char* stored;
    bool describes;
  };
  // An asked description matches a stored one if its type is the same or a supertype, and all
  // asked options appear in the stored one, in any order and any case. The stored one may carry
  // extra options. Unknown types compare by name, ignoring case.
  const Row kRows[] = {
      {"description", "description", true},
      {"description", "description;lang-fr", true},
      {"DESCRIPTION", "description;lang-fr;x-other", true},
      {"description;lang-fr", "description", false},
      {"description;Lang-FR", "DESCRIPTION;x-other;LANG-fr", true},
      {"description;lang-fr;x-other", "description;x-other;lang-fr", true},
      {"description;lang-fr", "description;lang-en", false},
      {"description", "descriptions", false},
      {"cn", "commonName", true},
      {"commonName", "2.5.4.3;lang-en", true},
      {"2.5.4.4", "sn", true},
      {"name", "cn", true},
      {"name", "sn;lang-de", true},
      {"cn", "name", false},
      {"cn", "sn", false},
      {"fooBar", "foobar;x-y", true},
      {"fooBar", "foo", false},
  };
  for (const auto& r : kRows)
    EXPECT_EQ(vyr::AttrDesc(r.asked).describes(r.stored), r.describes)
        << r.asked << " / " << r.stored;
  // desc_key maps the type to its canonical name and lowercases options regardless of order; a
  // repeated option in any case counts once, so both keys are equal.
  EXPECT_EQ(vyr::desc_key("cn;B;a"), vyr::desc_key("commonName;a;b;A"));
  EXPECT_NE(vyr::desc_key("cn;a"), vyr::desc_key("cn"));
  EXPECT_NE(vyr::desc_key("cn"), vyr::desc_key("sn"));
  EXPECT_EQ(vyr::desc_key("x-Unknown"), vyr::desc_key("X-UNKNOWN"));
  // canonical_type maps a known OID or name to the lowercase short name, leaves an unknown OID as
  // is, and lowercases an unknown name.
  EXPECT_EQ(vyr::canonical_type("2.5.4.3"), "cn");
  EXPECT_EQ(vyr::canonical_type("CommonName"), "cn");
  EXPECT_EQ(vyr::canonical_type("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(vyr::canonical_type("X-Unknown"), "x-unknown");
}

}  // namespace
