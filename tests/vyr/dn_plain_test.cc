// The scan that takes plain DNs apart without libldap: whatever it takes,
// libldap takes to the same RDNs in both forms, and it leaves alone what it
// cannot take that way.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vyr_internal.h"

namespace {

struct Split {
  bool ok = false;
  std::vector<std::string> comps, folded;
};

Split plain(const std::string& dn) {
  Split s;
  s.ok = vyr::split_plain_dn(dn, s.comps, s.folded);
  return s;
}

Split ldap(const std::string& dn) {
  Split s;
  s.ok = vyr::split_ldap_dn(dn, s.comps, s.folded);
  return s;
}

// A DN the scan takes must come out as libldap's, RDN for RDN.
void expect_same(const std::string& dn) {
  Split p = plain(dn);
  if (!p.ok) {
    EXPECT_TRUE(p.comps.empty() && p.folded.empty()) << dn;
    return;
  }
  Split l = ldap(dn);
  ASSERT_TRUE(l.ok) << dn;
  EXPECT_EQ(p.comps, l.comps) << dn;
  EXPECT_EQ(p.folded, l.folded) << dn;
}

TEST(DnPlain, TakesPlainDnsAsLibldapDoes) {
  const char* const kTaken[] = {
      "dc=example,dc=com",          "uid=user17,ou=unit3,dc=example,dc=com",
      "CN=Bob  Smith,O=Example",    "cn=a b c,o=x",
      "mail=user@example.com,dc=x", "cn=O'Brien (ext.) - 1/2?!*%&~_:,o=x",
      "uid=ABC,OU=People",          "x-unknown=Value,dc=x",
      "employeeNumber=007",         "c=DE",
  };
  for (const char* dn : kTaken) {
    EXPECT_TRUE(plain(dn).ok) << dn;
    expect_same(dn);
  }
  // The folded form follows the type's rules, as libldap's path makes it.
  Split s = plain("CN=Bob  Smith,O=Example");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.comps, (std::vector<std::string>{"CN=Bob  Smith", "O=Example"}));
  EXPECT_EQ(s.folded, (std::vector<std::string>{"cn=bob smith", "o=example"}));
}

TEST(DnPlain, LeavesTheRestToLibldap) {
  const char* const kLeft[] = {
      "",
      "cn=",
      "=x",
      "cn",
      "cn=a,",
      ",cn=a",
      "cn=a,,o=b",
      " cn=a",
      "cn =a",
      "cn= a",
      "cn=a ",
      "cn=a , o=b",
      "cn=a\\,b,o=x",
      "cn=a+sn=b",
      "cn=#04024869",
      "cn=a=b",
      "cn;lang-en=a",
      "1.2.3.4=x",
      "OID.2.5.4.3=x",
      "9cn=x",
      "cn=caf\xC3\xA9",
      "cn=a\"b",
      "cn=a;b",
      "cn=a<b>",
      "cn=a\tb",
      "telephoneNumber=+1 555 0101",
  };
  for (const char* dn : kLeft) {
    Split s = plain(dn);
    EXPECT_FALSE(s.ok) << dn;
    EXPECT_TRUE(s.comps.empty() && s.folded.empty()) << dn;
  }
}

// Strings over an alphabet of what DNs are made of, the plain and the
// special: every one the scan takes, libldap takes the same way.
TEST(DnPlain, AgreesWithLibldapOnGeneratedDns) {
  const std::string alphabet = "cnouidCNO=,+ .-_@:/'()?!*%&~\\#\";<>0123456789";
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), len(1, 24);
  const char* const kTypes[] = {"cn=", "uid=", "OU=", "dc=", "x-y=", "sn="};
  std::uniform_int_distribution<size_t> type(0, 5), rdns(1, 4);
  size_t taken = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string dn;
    if (round % 2 == 0) {
      // Shaped like a DN, so that many are plain.
      for (size_t r = rdns(rng); r > 0; --r) {
        if (!dn.empty()) dn.push_back(',');
        dn += kTypes[type(rng)];
        for (size_t n = len(rng) % 6 + 1; n > 0; --n) dn.push_back(alphabet[pick(rng) % 24]);
      }
    } else {
      for (size_t n = len(rng); n > 0; --n) dn.push_back(alphabet[pick(rng)]);
    }
    taken += plain(dn).ok;
    expect_same(dn);
  }
  EXPECT_GT(taken, 1000u);
}

}  // namespace
