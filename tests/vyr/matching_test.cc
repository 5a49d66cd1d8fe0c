// Matching as a directory server does it: each row a filter, a base or an
// add, and the answer RFC 4511, RFC 4512, RFC 4517 and RFC 4518 give for
// the entries below.
#include <fcntl.h>

#include <map>
#include <string>
#include <vector>

#include "kiv.h"
#include "vyrtest.h"

namespace {

using vyrtest::add_ldif;
using vyrtest::fold;
using vyrtest::search;
using vyrtest::VyrTest;

const char kEntries[] =
    "dn: dc=example,dc=com\nobjectClass: domain\ndc: example\n\n"
    "dn: ou=People,dc=example,dc=com\nobjectClass: organizationalUnit\nou: People\n\n"
    "dn: cn=Test User,ou=People,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
    "cn: Test User\nsn: User\nuid: tuser\nmail: Test.User@Example.com\n"
    "telephoneNumber: +1 408 555 1862\ndescription;lang-fr: Bonjour\n"
    "description;lang-en: Hello\nl: K\xC3\xB6ln\nuserPassword: secret\n"
    "modifyTimestamp: 20240101120000Z\nx-color: Blue\n\n"
    "dn: cn=Second,ou=People,dc=example,dc=com\nobjectClass: person\ncn: Second\n"
    "sn: Second\ntelephoneNumber: +1 408 555 0002\ndescription: \xC3\xA9t\xC3\xA9\n"
    "memberUid: tuser\n\n"
    // cn=Ünïcödé 日本
    "dn: cn=\xC3\x9Cn\xC3\xAF"
    "c\xC3\xB6"
    "d\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC,ou=People,"
    "dc=example,dc=com\nobjectClass: person\ncn: \xC3\x9Cn\xC3\xAF"
    "c\xC3\xB6"
    "d\xC3\xA9 "
    "\xE6\x97\xA5\xE6\x9C\xAC\nsn: x\n\n"
    "dn: uid=n5,ou=People,dc=example,dc=com\nobjectClass: account\nuid: n5\nuidNumber: 5\n\n"
    "dn: uid=n999,ou=People,dc=example,dc=com\nobjectClass: account\nuid: n999\n"
    "uidNumber: 999\n\n"
    "dn: uid=n1000,ou=People,dc=example,dc=com\nobjectClass: account\nuid: n1000\n"
    "uidNumber: 1000\n\n"
    "dn: uid=n20000,ou=People,dc=example,dc=com\nobjectClass: account\nuid: n20000\n"
    "uidNumber: 20000\n\n"
    "dn: cn=Staff,dc=example,dc=com\nobjectClass: groupOfNames\ncn: Staff\n"
    "member: cn=Test User,ou=People,dc=example,dc=com\n"
    "uniqueMember: cn=Second,ou=People,dc=example,dc=com#'01'B\n\n";

// The entries by a short name.
const std::map<std::string, std::string> kNames = {
    {"top", "dc=example,dc=com"},
    {"people", "ou=People,dc=example,dc=com"},
    {"test", "cn=Test User,ou=People,dc=example,dc=com"},
    {"second", "cn=Second,ou=People,dc=example,dc=com"},
    {"uni",
     "cn=\xC3\x9Cn\xC3\xAF"
     "c\xC3\xB6"
     "d\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC,ou=People,dc=example,"
     "dc=com"},
    {"n5", "uid=n5,ou=People,dc=example,dc=com"},
    {"n999", "uid=n999,ou=People,dc=example,dc=com"},
    {"n1000", "uid=n1000,ou=People,dc=example,dc=com"},
    {"n20000", "uid=n20000,ou=People,dc=example,dc=com"},
    {"staff", "cn=Staff,dc=example,dc=com"},
};

struct Row {
  const char* filter;
  std::vector<const char*> found;
  const char* base = "dc=example,dc=com";
  vyr_scope scope = VYR_SCOPE_SUBTREE;
};

const Row kRows[] = {
    // integerOrderingMatch (uidNumber, RFC 2307 as revised), not string order.
    {"(uidNumber>=1000)", {"n1000", "n20000"}},
    {"(uidNumber<=999)", {"n5", "n999"}},
    {"(uidNumber=01000)", {"n1000"}},
    // An assertion value not of the syntax: Undefined, and so is its negation.
    {"(uidNumber>=abc)", {}},
    {"(!(uidNumber=abc))", {}},
    // distinguishedNameMatch: values compared as DNs (RFC 4514 equivalence).
    {"(member=CN=Test User , OU=People,DC=example,DC=com)", {"staff"}},
    {"(member=2.5.4.3=test user,2.5.4.11=PEOPLE,dc=Example,dc=COM)", {"staff"}},
    {"(member=cn=Second,ou=People,dc=example,dc=com)", {}},
    {"(uniqueMember=CN=Second,OU=People,DC=Example,DC=COM#'01'B)", {"staff"}},
    {"(member=not a dn)", {}},
    // telephoneNumberMatch: spaces and hyphens are insignificant.
    {"(telephoneNumber=+14085551862)", {"test"}},
    {"(telephoneNumber=+1-408-555-0002)", {"second"}},
    {"(telephoneNumber=*555 18*)", {"test"}},
    // Attribute options make subtypes (RFC 4512 2.5.2; RFC 4511 4.5.1.7).
    {"(description=*)", {"test", "second"}},
    {"(description=bonjour)", {"test"}},
    {"(description;lang-fr=BONJOUR)", {"test"}},
    {"(description;LANG-FR=*)", {"test"}},
    {"(description;lang-en=bonjour)", {}},
    {"(description;lang-fr;x-other=*)", {}},
    // caseIgnoreMatch folds all of Unicode after NFKC (RFC 4518).
    {"(l=K\xC3\x96LN)", {"test"}},                     // KÖLN
    {"(description=*\xC3\x89T\xC3\x89)", {"second"}},  // *ÉTÉ
    {"(cn=\xC3\xBCN\xC3\x8F"
     "C\xC3\x96"
     "D\xC3\x89 \xE6\x97\xA5\xE6\x9C\xAC)",
     {"uni"}},
    {"(cn=\xC3\xBC"
     "n\xC3\xAF*)",
     {"uni"}},
    // Names and OIDs of one type are one type; a supertype finds its subtypes.
    {"(commonName=test user)", {"test"}},
    {"(2.5.4.4=user)", {"test"}},
    {"(name=test user)", {"test"}},
    {"(name=people)", {"people"}},
    {"(cn=test user)", {"test"}, "2.5.4.11=People,dc=example,dc=com", VYR_SCOPE_ONELEVEL},
    // objectIdentifierMatch has no substrings rule: Undefined.
    {"(objectClass=INETORGPERSON)", {"test"}},
    {"(objectClass=inet*)", {}},
    {"(!(objectClass=inet*))", {}},
    // cn has no ordering rule: Undefined; three-valued and, or, not.
    {"(cn>=a)", {}},
    {"(|(cn>=a)(sn=second))", {"second"}},
    {"(&(cn>=a)(sn=second))", {}},
    {"(!(&(cn>=a)(sn=second)))",
     {"top", "people", "test", "uni", "n5", "n999", "n1000", "n20000", "staff"}},
    // caseIgnoreIA5Match (mail), caseExactIA5Match (memberUid), octetStringMatch.
    {"(mail=test.user@EXAMPLE.COM)", {"test"}},
    {"(mail=*@example.com)", {"test"}},
    {"(memberUid=TUSER)", {}},
    {"(memberUid=tuser)", {"second"}},
    {"(userPassword=SECRET)", {}},
    {"(userPassword=secret)", {"test"}},
    {"(userPassword=sec*)", {}},
    // generalizedTimeOrderingMatch, across time zones.
    {"(modifyTimestamp>=20240101130000+0200)", {"test"}},
    {"(modifyTimestamp<=20240101115959Z)", {}},
    {"(modifyTimestamp=202401011300+0100)", {"test"}},
    // A type the schema does not know: case-insensitive strings, as before.
    {"(x-color=BLUE)", {"test"}},
    {"(X-Color>=a)", {"test"}},
    // The base, by a DN that differs in case, Unicode case and type names.
    {nullptr,
     {"uni"},
     "cn=\xC3\xBCN\xC3\x8F"
     "C\xC3\x96"
     "D\xC3\x89 \xE6\x97\xA5\xE6\x9C\xAC,ou=People,dc=example,"
     "dc=com",
     VYR_SCOPE_BASE},
    {nullptr,
     {"test"},
     "2.5.4.3=TEST USER,OU=people,0.9.2342.19200300.100.1.25=Example,DC=com",
     VYR_SCOPE_BASE},
};

class Matching : public VyrTest {
 protected:
  void SetUp() override {
    VyrTest::SetUp();
    ASSERT_EQ(add_ldif(vyr_, kEntries), 0) << vyr_errstring(vyr_);
  }
};

TEST_F(Matching, FiltersAndBasesAnswerAsTheRfcsSay) {
  for (const auto& r : kRows) {
    std::vector<std::string> want;
    for (const char* n : r.found) want.push_back(fold(kNames.at(n)));
    std::sort(want.begin(), want.end());
    int rc = -1;
    auto got = search(vyr_, r.base, r.scope, r.filter, &rc);
    EXPECT_EQ(rc, 0) << vyr_errstring(vyr_);
    EXPECT_EQ(got, want) << (r.filter ? r.filter : "") << " base " << r.base;
  }
}

TEST_F(Matching, AddsRefuseWhatIsAlreadyThere) {
  struct Add {
    const char* ldif;
    int code;
  };
  const Add kAdds[] = {
      // cn=üNÏCÖDÉ 日本 is cn=Ünïcödé 日本.
      {"dn: cn=\xC3\xBCN\xC3\x8F"
       "C\xC3\x96"
       "D\xC3\x89 \xE6\x97\xA5\xE6\x9C\xAC,ou=People,"
       "dc=example,dc=com\ncn: x\n",
       VYR_ERR_ENTRY_ALREADY_EXISTS},
      {"dn: 2.5.4.3=Test User,ou=People,dc=example,dc=com\ncn: x\n", VYR_ERR_ENTRY_ALREADY_EXISTS},
      {"dn: commonName=TEST   USER,ou=People,dc=example,dc=com\ncn: x\n",
       VYR_ERR_ENTRY_ALREADY_EXISTS},
      // NFKC: the ligature U+FB01 is "fi".
      {"dn: cn=\xEF\xAC\x81x,dc=example,dc=com\ncn: x\n", 0},
      {"dn: cn=FIX,dc=example,dc=com\ncn: x\n", VYR_ERR_ENTRY_ALREADY_EXISTS},
      // integerMatch in an RDN.
      {"dn: uidNumber=0100,dc=example,dc=com\nuidNumber: 100\n", 0},
      {"dn: uidNumber=100,dc=example,dc=com\nuidNumber: 100\n", VYR_ERR_ENTRY_ALREADY_EXISTS},
      // caseExactIA5Match in an RDN: another entry.
      {"dn: memberUid=Ann,dc=example,dc=com\nmemberUid: Ann\n", 0},
      {"dn: memberUid=ann,dc=example,dc=com\nmemberUid: ann\n", 0},
      // Values that match by the type's equality rule are one value, whatever
      // name of the type holds them.
      {"dn: cn=d1,dc=example,dc=com\ncn: d1\ncommonName: D1\n", VYR_ERR_ATTRIBUTE_OR_VALUE_EXISTS},
      {"dn: cn=d2,dc=example,dc=com\ncn: d2\ntelephoneNumber: +1 408\n"
       "telephoneNumber: +1-408\n",
       VYR_ERR_ATTRIBUTE_OR_VALUE_EXISTS},
      {"dn: cn=d3,dc=example,dc=com\ncn: d3\nuserPassword: a\nuserPassword: A\n", 0},
      {"dn: cn=d4,dc=example,dc=com\ncn: d4\nuidNumber: 7\nuidNumber: 007\n",
       VYR_ERR_ATTRIBUTE_OR_VALUE_EXISTS},
      {"dn: cn=d5,dc=example,dc=com\ncn: d5\ndescription;lang-fr;x-a: a\n"
       "description;X-A;Lang-FR: A\n",
       VYR_ERR_ATTRIBUTE_OR_VALUE_EXISTS},
  };
  for (const auto& a : kAdds) EXPECT_EQ(add_ldif(vyr_, a.ldif), a.code) << a.ldif;
}

TEST_F(Matching, OneAttributeWhateverItsTypeIsCalled) {
  ASSERT_EQ(add_ldif(vyr_,
                     "dn: cn=m,dc=example,dc=com\nCN: m\ncommonName: n\n2.5.4.3: o\n"
                     "description;lang-fr;x-a: a\ndescription;X-A;lang-fr: b\n"),
            0);
  vyrtest::Context ctx;
  vyr_result* res = nullptr;
  ASSERT_EQ(vyr_search(vyr_, ctx.get(), &res, dn("cn=m,dc=example,dc=com"), VYR_SCOPE_BASE, nullptr,
                       nullptr),
            0);
  ASSERT_EQ(res->count, 1u);
  const vyr_message* m = res->msgs[0];
  ASSERT_EQ(m->num_elements, 2u);
  EXPECT_STREQ(m->elements[0].name, "cn");  // the first name written stays
  EXPECT_EQ(m->elements[0].num_values, 3u);
  EXPECT_STREQ(m->elements[1].name, "description;lang-fr;x-a");
  EXPECT_EQ(m->elements[1].num_values, 2u);
}

TEST_F(Matching, SelectingATypeReturnsItsSubtypes) {
  struct Selected {
    std::vector<const char*> asked;
    std::vector<std::string> returned;
  };
  const Selected kSel[] = {
      {{"description"}, {"description;lang-en", "description;lang-fr"}},
      {{"DESCRIPTION;LANG-FR"}, {"description;lang-fr"}},
      {{"description;lang-de"}, {}},
      {{"commonName"}, {"cn"}},
      {{"2.5.4.4", "mail"}, {"mail", "sn"}},
      {{"name"}, {"cn", "l", "sn"}},
      {{"1.1"}, {}},
  };
  for (const auto& s : kSel) {
    std::vector<const char*> attrs = s.asked;
    attrs.push_back(nullptr);
    vyrtest::Context ctx;
    vyr_result* res = nullptr;
    ASSERT_EQ(vyr_search(vyr_, ctx.get(), &res, dn(kNames.at("test").c_str()), VYR_SCOPE_BASE,
                         attrs.data(), nullptr),
              0);
    ASSERT_EQ(res->count, 1u);
    std::vector<std::string> names;
    for (unsigned i = 0; i < res->msgs[0]->num_elements; ++i)
      names.push_back(res->msgs[0]->elements[i].name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, s.returned) << s.asked[0];
  }
}

// A file of the format before Unicode matching is refused, with the way
// to move its entries over.
TEST_F(Matching, RefusesTheOlderFormatNamingTheUpgrade) {
  std::string db = path("old.vyr").string();
  vyr_context* v = vyr_init(top_.get(), nullptr);
  ASSERT_EQ(vyr_connect(v, db.c_str(), VYR_FLG_CREATE), 0) << vyr_errstring(v);
  KIV* kiv = kiv_open(db.c_str(), 0, KIV_NOLOCK, O_RDWR, 0);
  ASSERT_NE(kiv, nullptr);
  std::string meta("vyrD\x01\0\0\0\x02\0\0\0\0\0\0\0", 16);
  std::string key = "@vyr";
  Datum k{reinterpret_cast<unsigned char*>(key.data()), key.size()};
  Datum d{reinterpret_cast<unsigned char*>(meta.data()), meta.size()};
  ASSERT_EQ(kiv_store(kiv, k, d, KIV_REPLACE), 0);
  kiv_close(kiv);
  v = vyr_init(top_.get(), nullptr);
  EXPECT_NE(vyr_connect(v, db.c_str(), 0), 0);
  std::string why = vyr_errstring(v);
  EXPECT_NE(why.find("format version 1"), std::string::npos) << why;
  EXPECT_NE(why.find("vyrsearch"), std::string::npos) << why;
  EXPECT_NE(why.find("vyradd"), std::string::npos) << why;
}

}  // namespace
