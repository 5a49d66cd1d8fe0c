// DNs: parsing, the string and normalised forms, parents and the order.
#include <algorithm>
#include <cstdlib>
#include <random>

#include "vyrtest.h"

namespace {

using vyrtest::Context;

// One row of the table: the input, the two strings it must write, and its number of RDNs, where a
// multi-valued RDN such as "CN=Bob+SN=Smith" counts as one.
struct Parsed {
  const char* in;
  const char* linearized;
  const char* casefold;
  int comps;
};

// The linearized form keeps the input's case and escapes but drops spaces around '=' and ','. A
// hex escape of a special character comes back as a backslash escape (\2C gives \,). The casefold
// form lowercases, folds runs of spaces to one, orders the values of an RDN by type (sn+cn gives
// cn+sn) and drops escaped edge spaces and controls.
const Parsed kParsed[] = {
    {"", "", "", 0},
    {"dc=example,dc=com", "dc=example,dc=com", "dc=example,dc=com", 2},
    {" CN = Bob  Smith , DC=Example ", "CN=Bob  Smith,DC=Example", "cn=bob smith,dc=example", 2},
    {"cn=a\\,b,o=x", "cn=a\\,b,o=x", "cn=a\\,b,o=x", 2},
    {"cn=a\\2Cb,o=x", "cn=a\\,b,o=x", "cn=a\\,b,o=x", 2},
    {"cn=a\\+b\\;c\\<d\\>e\\\"f\\\\g", "cn=a\\+b\\;c\\<d\\>e\\\"f\\\\g",
     "cn=a\\+b\\;c\\<d\\>e\\\"f\\\\g", 1},
    {"CN=Bob+SN=Smith,O=X", "CN=Bob+SN=Smith,O=X", "cn=bob+sn=smith,o=x", 2},
    {"sn=smith+cn=bob,o=x", "sn=smith+cn=bob,o=x", "cn=bob+sn=smith,o=x", 2},
    {"cn=#04024869,o=x", "cn=#04024869,o=x", "cn=hi,o=x", 2},
    {"cn=#0302FFFF", "cn=#0302FFFF", "cn=#0302ffff", 1},
    {"cn=\\ lead,o=x", "cn=\\ lead,o=x", "cn=lead,o=x", 2},
    {"cn=trail\\ ", "cn=trail\\ ", "cn=trail", 1},
    {"cn=\\#hash", "cn=\\#hash", "cn=\\#hash", 1},
    {"cn=caf\\C3\\A9", "cn=caf\xC3\xA9", "cn=caf\xC3\xA9", 1},
    {"cn=\\00x", "cn=\\00x", "cn=x", 1},  // controls are mapped to nothing
    {"cn=\\FF", "cn=\\FF", "cn=\\FF", 1},
    {"cn=", "cn=", "cn=", 1},
    {"1.2.3.4=X", "1.2.3.4=X", "1.2.3.4=x", 1},
    {"uid=a,ou=b,o=c,c=d", "uid=a,ou=b,o=c,c=d", "uid=a,ou=b,o=c,c=d", 4},
};

// Each row is parsed, both forms are checked, and then each form is parsed again: it must give the
// same casefold and compare equal to the first DN.
TEST(Dn, ParsesAndWritesBothForms) {
  Context ctx;
  for (const auto& c : kParsed) {
    SCOPED_TRACE(c.in);
    vyr_dn* dn = vyr_dn_new(ctx.get(), nullptr, c.in);
    // Stops at the first row that fails to parse, since the calls after it would be given null.
    ASSERT_NE(dn, nullptr);
    EXPECT_STREQ(vyr_dn_get_linearized(dn), c.linearized);
    EXPECT_STREQ(vyr_dn_get_casefold(dn), c.casefold);
    EXPECT_EQ(vyr_dn_get_comp_num(dn), c.comps);
    // Both forms are DNs again, of the same entry.
    for (const char* again : {vyr_dn_get_linearized(dn), vyr_dn_get_casefold(dn)}) {
      vyr_dn* re = vyr_dn_new(ctx.get(), nullptr, again);
      ASSERT_NE(re, nullptr) << again;
      EXPECT_STREQ(vyr_dn_get_casefold(re), c.casefold);
      EXPECT_EQ(vyr_dn_compare(re, dn), 0);
    }
  }
}

TEST(Dn, RefusesWhatIsNotADn) {
  Context ctx;
  // A vyr context is passed here, unlike elsewhere, so that every refusal leaves a message to
  // check.
  vyr_context* vyr = vyr_init(ctx.get(), nullptr);
  for (const char* bad :
       {"cn", "cn=a,", ",cn=a", "=a", "cn=a\\", "cn=a\\4", "cn=a\\zz", "cn=#0g", "cn=#123",
        "cn=a;o=b", "cn=a,,o=b", "cn=\"quoted\"", "c n=a", "-cn=a", "cn=a+", "+cn=a", "cn=a,o",
        // An attribute option names another attribute: none in an RDN.
        "cn;x=a", "cn=a,o;lang-en=b", "cn=a+sn;x=b", "cn;binary=#0401ff"}) {
    EXPECT_EQ(vyr_dn_new(ctx.get(), vyr, bad), nullptr) << bad;
    EXPECT_NE(std::string(vyr_errstring(vyr)), "") << bad;
  }
  // A null string is refused like a bad one.
  EXPECT_EQ(vyr_dn_new(ctx.get(), vyr, nullptr), nullptr);
}

TEST(Dn, ParentAndAncestors) {
  Context ctx;
  vyr_dn* dn = vyr_dn_new(ctx.get(), nullptr, "cn=A+sn=B,ou=People,DC=x");
  // The parent drops the first RDN whole, both of its values included.
  vyr_dn* p = vyr_dn_get_parent(ctx.get(), dn);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(vyr_dn_get_linearized(p), "ou=People,DC=x");
  vyr_dn* pp = vyr_dn_get_parent(ctx.get(), p);
  // Three parents of a DN of three RDNs reach the root, which has no RDNs and no parent.
  vyr_dn* root = vyr_dn_get_parent(ctx.get(), pp);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(vyr_dn_get_comp_num(root), 0);
  EXPECT_EQ(vyr_dn_get_parent(ctx.get(), root), nullptr);

  // Differs from p only in case, so it counts as the same DN and is an ancestor of dn.
  vyr_dn* other = vyr_dn_new(ctx.get(), nullptr, "ou=people,dc=X");
  vyr_dn* sibling = vyr_dn_new(ctx.get(), nullptr, "ou=Staff,dc=x");
  struct {
    vyr_dn *base, *dn;
    int expect;
  } cases[] = {{dn, dn, 1},      {p, dn, 1},      {other, dn, 1},   {root, dn, 1},      {dn, p, 0},
               {sibling, dn, 0}, {root, root, 1}, {pp, sibling, 1}, {sibling, other, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(vyr_dn_is_ancestor_or_self(c.base, c.dn), c.expect)
        << vyr_dn_get_linearized(c.base) << " / " << vyr_dn_get_linearized(c.dn);
}

TEST(Dn, CompareTable) {
  Context ctx;
  struct {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"cn=a,dc=x", "dc=x", -1},      {"dc=x", "cn=a,dc=x", 1},
      {"CN=A,DC=X", "cn=a,dc=x", 0},  {"cn=a,dc=x", "cn=b,dc=x", -1},
      {"cn=z,dc=a", "cn=a,dc=b", -1}, {"cn=a,ou=b,dc=x", "cn=z,dc=x", 1},
      {"cn=a,ou=b,dc=x", "", -1},     {"", "", 0},
      {"sn=b+cn=a", "cn=a+sn=b", 0},
  };
  for (const auto& c : cases) {
    vyr_dn* a = vyr_dn_new(ctx.get(), nullptr, c.a);
    vyr_dn* b = vyr_dn_new(ctx.get(), nullptr, c.b);
    int r = vyr_dn_compare(a, b);
    // Only the sign of the result is part of the contract, so it is brought to -1, 0 or 1. The
    // root-most differing RDN decides, after case folding: "cn=z,dc=a" comes before "cn=a,dc=b"
    // because dc=a comes before dc=b.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

// Sorting a random forest with vyr_dn_compare puts every DN ahead of all of
// its ancestors, and the order is total: consistent over every pair.
TEST(Dn, OrderPutsEntriesAheadOfAncestors) {
  Context ctx;
  std::mt19937 rng(7);
  std::vector<std::string> names{"dc=com", "dc=org"};
  // Each name takes a random existing name as parent, so the depths vary. With five values per
  // type, names repeat and compare equal.
  for (int i = 0; i < 300; ++i) {
    const std::string& parent = names[rng() % names.size()];
    const char* types[] = {"cn", "OU", "uid"};
    names.push_back(std::string(types[rng() % 3]) + "=N" + std::to_string(rng() % 5) + "," +
                    parent);
  }
  std::vector<vyr_dn*> dns;
  for (const auto& n : names) dns.push_back(vyr_dn_new(ctx.get(), nullptr, n.c_str()));
  // The lambda has no captures, so it converts to the function pointer qsort needs. Its arguments
  // point at vyr_dn* elements.
  std::qsort(dns.data(), dns.size(), sizeof(vyr_dn*), [](const void* x, const void* y) {
    return vyr_dn_compare(*static_cast<vyr_dn* const*>(x), *static_cast<vyr_dn* const*>(y));
  });
  for (size_t i = 0; i < dns.size(); ++i)
    for (size_t j = 0; j < dns.size(); ++j) {
      int r = vyr_dn_compare(dns[i], dns[j]);
      // The results must be exact negations, not only of opposite sign.
      ASSERT_EQ(r, -vyr_dn_compare(dns[j], dns[i]));
      if (i < j) {
        ASSERT_LE(r, 0);
        // An ancestor never comes before one of its descendants.
        if (r != 0) {
          // Pairs that compare equal are skipped, since a duplicate is ancestor-or-self of its
          // twin.
          ASSERT_FALSE(vyr_dn_is_ancestor_or_self(dns[i], dns[j]));
        }
      }
    }
}

}  // namespace
