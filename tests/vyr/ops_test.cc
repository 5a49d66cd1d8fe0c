// Adds, deletes, searches, controls and messages, with LDAP's result codes;
// searches are checked against a walk over the entries a model keeps.
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "vyrtest.h"

namespace {

using vyrtest::add_ldif;
using vyrtest::fold;
using vyrtest::search;
using vyrtest::VyrTest;

using Ops = VyrTest;

// Four entries: the domain, ou=People and two persons below it, of which only Ann has mail. Tests
// below count on exactly these four, for example four results for a subtree search of
// dc=example,dc=com.
const char kBase[] =
    "dn: dc=example,dc=com\nobjectClass: domain\ndc: example\n\n"
    "dn: ou=People,dc=example,dc=com\nobjectClass: organizationalUnit\nou: People\n\n"
    "dn: cn=Ann Lee,ou=People,dc=example,dc=com\nobjectClass: person\ncn: Ann Lee\nsn: Lee\n"
    "mail: ann@example.com\n\n"
    "dn: cn=Bob Ray,ou=People,dc=example,dc=com\nobjectClass: person\ncn: Bob Ray\nsn: Ray\n\n";

// The cases run in array order and share one directory, so each sees what the earlier ones left.
// Bob is deleted before the final search. cn=x,ou=Gone,dc=other starts its own naming context
// outside dc=example,dc=com, so that search does not list it either.
TEST_F(Ops, ResultCodesOfAddsDeletesAndSearches) {
  ASSERT_EQ(add_ldif(vyr_, kBase), 0) << vyr_errstring(vyr_);
  // Each op is a lambda that captures by reference, so vyr_ is read when the case runs, not when
  // the table is built.
  struct {
    const char* what;
    int code;
    std::function<int()> op;
  } cases[] = {
      {"add an existing DN, spelt otherwise", VYR_ERR_ENTRY_ALREADY_EXISTS,
       [&] { return add_ldif(vyr_, "dn: CN=ann  lee, ou=people,DC=Example,dc=com\ncn: x\n"); }},
      {"add below a missing parent", VYR_ERR_NO_SUCH_OBJECT,
       [&] { return add_ldif(vyr_, "dn: cn=x,ou=Gone,dc=example,dc=com\ncn: x\n"); }},
      {"add a new naming context", VYR_SUCCESS,
       [&] { return add_ldif(vyr_, "dn: cn=x,ou=Gone,dc=other\ncn: x\n"); }},
      {"delete an absent entry", VYR_ERR_NO_SUCH_OBJECT,
       [&] { return vyr_delete(vyr_, dn("cn=Nobody,dc=example,dc=com")); }},
      {"delete a non-leaf", VYR_ERR_NOT_ALLOWED_ON_NON_LEAF,
       [&] { return vyr_delete(vyr_, dn("ou=People,dc=example,dc=com")); }},
      {"delete a leaf", VYR_SUCCESS,
       [&] { return vyr_delete(vyr_, dn("cn=Bob Ray,ou=People,dc=example,dc=com")); }},
      {"search below a missing base", VYR_ERR_NO_SUCH_OBJECT,
       [&] {
         // The DN list that search returns is dropped; only the result code written through its
         // last argument is returned.
         int rc;
         search(vyr_, "ou=Gone,dc=example,dc=com", VYR_SCOPE_SUBTREE, nullptr, &rc);
         return rc;
       }},
      {"search with a bad filter", VYR_ERR_PROTOCOL_ERROR,
       [&] {
         int rc;
         // An unbalanced parenthesis makes the filter unparsable, which is reported as a protocol
         // error rather than as an empty result.
         search(vyr_, "dc=example,dc=com", VYR_SCOPE_SUBTREE, "(cn=a", &rc);
         return rc;
       }},
      {"add an attribute without a value", VYR_ERR_CONSTRAINT_VIOLATION,
       [&] {
         // LDIF text cannot express an attribute with no values, so the message is built by hand:
         // one element named cn with a value count of 0 and a null values pointer.
         vyr_message* m = vyr_msg_new(vyr_);
         m->dn = dn("cn=e,dc=example,dc=com");
         m->elements = zell_array(m, vyr_message_element, 1);
         m->elements[0] = vyr_message_element{0, "cn", 0, nullptr};
         m->num_elements = 1;
         return vyr_add(vyr_, m);
       }},
      {"add duplicate values", VYR_ERR_ATTRIBUTE_OR_VALUE_EXISTS,
       [&] { return add_ldif(vyr_, "dn: cn=d,dc=example,dc=com\ncn: d\nsn: Same\nsn: same \n"); }},
      {"add without a DN", VYR_ERR_INVALID_DN_SYNTAX,
       [&] {
         // No DN is ever set on this message; vyr_add must refuse it on that ground alone,
         // although it carries a valid cn value.
         vyr_message* m = vyr_msg_new(vyr_);
         vyr_msg_add_value(m, "cn", "a", 1);
         return vyr_add(vyr_, m);
       }},
  };
  // Each op runs exactly once; rc is kept so the error text is checked only for failures.
  for (const auto& c : cases) {
    int rc = c.op();
    EXPECT_EQ(rc, c.code) << c.what << ": " << vyr_errstring(vyr_);
    // Every refused operation must leave a non-empty explanation behind; successful ones are not
    // checked, since their error text is not defined here.
    if (rc != VYR_SUCCESS) {
      EXPECT_STRNE(vyr_errstring(vyr_), "") << c.what;
    }
  }
  // The fixed texts vyr_strerror gives for four codes; they do not depend on the directory's
  // state.
  EXPECT_STREQ(vyr_strerror(VYR_ERR_ENTRY_ALREADY_EXISTS), "Already exists");
  EXPECT_STREQ(vyr_strerror(VYR_ERR_NO_SUCH_OBJECT), "No such object");
  EXPECT_STREQ(vyr_strerror(VYR_ERR_NOT_ALLOWED_ON_NON_LEAF), "Operation not allowed on non-leaf");
  EXPECT_STREQ(vyr_strerror(VYR_ERR_UNAVAILABLE_CRITICAL_EXTENSION),
               "Critical extension is unavailable");
  // Failed adds left nothing behind.
  EXPECT_EQ(search(vyr_, "dc=example,dc=com", VYR_SCOPE_SUBTREE, nullptr),
            (std::vector<std::string>{"cn=ann lee,ou=people,dc=example,dc=com", "dc=example,dc=com",
                                      "ou=people,dc=example,dc=com"}));
}

// Control strings have the form name or OID, a critical flag of 0 or 1, and an optional value,
// joined by colons.
TEST_F(Ops, Controls) {
  ASSERT_EQ(add_ldif(vyr_, kBase), 0);
  const char* td[] = {"tree_delete:1", nullptr};
  const char* unknown_critical[] = {"1.2.3.4:1:value", nullptr};
  const char* unknown_plain[] = {"1.2.3.4:0", "relax:1", nullptr};
  // A null list and a list holding only its terminator both yield nullptr, the same value that a
  // parse error yields below.
  EXPECT_EQ(vyr_parse_control_strings(vyr_, vyr_, nullptr), nullptr);
  const char* none[] = {nullptr};
  EXPECT_EQ(vyr_parse_control_strings(vyr_, vyr_, none), nullptr);
  // Bad forms: no flag, a flag other than 0 or 1, an unknown name, an OID ending in a dot, an
  // empty name, and a flag that is not a digit.
  for (const char* bad : {"tree_delete", "tree_delete:2", "frob:1", "1.2.:0", ":1", "relax:yes"}) {
    // A valid control ahead of the bad one does not rescue the list; the whole parse fails and the
    // error text quotes the offending string.
    const char* list[] = {"relax:0", bad, nullptr};
    EXPECT_EQ(vyr_parse_control_strings(vyr_, vyr_, list), nullptr) << bad;
    EXPECT_NE(std::string(vyr_errstring(vyr_)).find(bad), std::string::npos) << vyr_errstring(vyr_);
  }
  // An unknown OID marked critical parses, keeping its value; it is the operation that must refuse
  // it.
  vyr_control** c = vyr_parse_control_strings(vyr_, vyr_, unknown_critical);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c[0]->oid, "1.2.3.4");
  EXPECT_EQ(c[0]->critical, 1);
  EXPECT_STREQ(static_cast<const char*>(c[0]->data), "value");
  EXPECT_EQ(c[1], nullptr);
  // The delete is refused because the critical control is not understood, so Bob stays until the
  // tree delete at the end.
  EXPECT_EQ(vyr_delete_ctrl(vyr_, dn("cn=Bob Ray,ou=People,dc=example,dc=com"), c),
            VYR_ERR_UNAVAILABLE_CRITICAL_EXTENSION);
  // An empty LDIF text adds nothing and still succeeds.
  EXPECT_EQ(add_ldif(vyr_, ""), 0);
  vyr_message* m = vyr_msg_new(vyr_);
  m->dn = dn("cn=new,dc=example,dc=com");
  vyr_msg_add_value(m, "cn", "new", 3);
  // The add fails for the same reason as the delete above; cn=new is not stored yet.
  EXPECT_EQ(vyr_add_ctrl(vyr_, m, c), VYR_ERR_UNAVAILABLE_CRITICAL_EXTENSION);
  // Unknown OIDs that are not critical are accepted and ignored; the relax name maps to its OID,
  // as the second entry shows.
  vyr_control** ok = vyr_parse_control_strings(vyr_, vyr_, unknown_plain);
  ASSERT_NE(ok, nullptr);
  EXPECT_STREQ(ok[1]->oid, VYR_CONTROL_RELAX_OID);
  // The message refused at the earlier add is reused here and now goes in.
  EXPECT_EQ(vyr_add_ctrl(vyr_, m, ok), VYR_SUCCESS) << vyr_errstring(vyr_);

  vyr_control** tree = vyr_parse_control_strings(vyr_, vyr_, td);
  ASSERT_NE(tree, nullptr);
  EXPECT_STREQ(tree[0]->oid, VYR_CONTROL_TREE_DELETE_OID);
  // Tree delete removes ou=People together with Ann and Bob below it, leaving only the domain and
  // cn=new.
  EXPECT_EQ(vyr_delete_ctrl(vyr_, dn("ou=People,dc=example,dc=com"), tree), VYR_SUCCESS);
  EXPECT_EQ(search(vyr_, "dc=example,dc=com", VYR_SCOPE_SUBTREE, nullptr),
            (std::vector<std::string>{"cn=new,dc=example,dc=com", "dc=example,dc=com"}));
}

TEST_F(Ops, NormalizeMergesLowersAndRefuses) {
  vyrtest::Context ctx;
  vyr_message* m = vyr_msg_new(ctx.get());
  m->dn = vyr_dn_new(m, vyr_, "cn=a");
  // Two elements of one attribute, as a caller may build them.
  static uint8_t a[] = "a", b[] = "b", top[] = "top";
  // Static storage keeps the value bytes alive for as long as the message points at them.
  static vyr_val va{a, 1}, vb{b, 1}, vtop{top, 3};
  m->elements = zell_array(m, vyr_message_element, 3);
  // Two elements of one attribute spelt in different case; normalising must merge them into a
  // single lower-cased cn element with values a then b, in that order.
  m->elements[0] = vyr_message_element{0, "CN", 1, &va};
  m->elements[1] = vyr_message_element{0, "Cn", 1, &vb};
  m->elements[2] = vyr_message_element{0, "objectClass", 1, &vtop};
  m->num_elements = 3;
  vyr_message* out = nullptr;
  ASSERT_EQ(vyr_msg_normalize(vyr_, ctx.get(), m, &out), 0) << vyr_errstring(vyr_);
  ASSERT_EQ(out->num_elements, 2u);
  EXPECT_STREQ(out->elements[0].name, "cn");
  EXPECT_EQ(vyrtest::values(out, "cn"), (std::vector<std::string>{"a", "b"}));
  EXPECT_STREQ(out->elements[1].name, "objectclass");
  // The result may replace the message in place.
  ASSERT_EQ(vyr_msg_normalize(vyr_, m, m, &m), 0);
  EXPECT_EQ(m->num_elements, 2u);
  // Without a DN the normal form cannot be made and the call fails with invalid DN syntax.
  m->dn = nullptr;
  EXPECT_EQ(vyr_msg_normalize(vyr_, ctx.get(), m, &out), VYR_ERR_INVALID_DN_SYNTAX);
}

// An add takes the normal form as made without checking it again; one
// changed since, in place or by its pointers, is normalised again.
TEST_F(Ops, AddChecksANormalFormChangedSinceItWasMade) {
  ASSERT_EQ(add_ldif(vyr_, "dn: dc=x\nobjectClass: domain\ndc: x\n\n"), 0);
  vyrtest::Context ctx;
  // Reads one LDIF record, normalises it under ctx and checks its DN's linear form before
  // returning the normalised message to be altered and added.
  auto normal_form = [&](const char* dn, const char* text) {
    const char* s = text;
    vyr_ldif* ldif = vyr_ldif_read_string(vyr_, &s);
    EXPECT_NE(ldif, nullptr) << vyr_errstring(vyr_);
    vyr_message* out = nullptr;
    EXPECT_EQ(vyr_msg_normalize(vyr_, ctx.get(), ldif->msg, &out), 0);
    EXPECT_STREQ(vyr_dn_get_linearized(out->dn), dn);
    return out;
  };
  // Two values made equal in place after normalising: still a duplicate.
  vyr_message* m = normal_form("cn=a,dc=x", "dn: cn=a,dc=x\ncn: a\ncn: b\nsn: s\n\n");
  // Confirms that element 0 is cn, so values[1] below is the value b.
  ASSERT_STREQ(m->elements[0].name, "cn");
  // The value b becomes A, which equals a under cn's case-insensitive matching; the add must find
  // the duplicate even though the message already passed normalisation.
  m->elements[0].values[1].data[0] = 'A';
  EXPECT_EQ(vyr_add(vyr_, m), VYR_ERR_ATTRIBUTE_OR_VALUE_EXISTS);
  EXPECT_TRUE(search(vyr_, "cn=a,dc=x", VYR_SCOPE_BASE, nullptr).empty());
  // A name given in capitals: stored lower-cased, as any add stores it.
  m = normal_form("cn=b,dc=x", "dn: cn=b,dc=x\ncn: b\nsn: s\n\n");
  // Element 1 is sn, from the record's order; renaming it SN changes the normal form after it was
  // made.
  m->elements[1].name = "SN";
  ASSERT_EQ(vyr_add(vyr_, m), 0) << vyr_errstring(vyr_);
  vyr_result* res = nullptr;
  ASSERT_EQ(vyr_search(vyr_, ctx.get(), &res, vyr_dn_new(ctx.get(), vyr_, "cn=b,dc=x"),
                       VYR_SCOPE_BASE, nullptr, nullptr),
            0);
  ASSERT_EQ(res->count, 1u);
  // Passes if any returned element is named exactly sn, which proves the capitals were lowered on
  // storage.
  bool lower = false;
  for (unsigned i = 0; i < res->msgs[0]->num_elements; ++i)
    lower |= std::strcmp(res->msgs[0]->elements[i].name, "sn") == 0;
  EXPECT_TRUE(lower);
  // As made, it is added as it is.
  m = normal_form("cn=c,dc=x", "dn: cn=c,dc=x\ncn: c\n\n");
  // An untouched normal form is stored as it is.
  EXPECT_EQ(vyr_add(vyr_, m), 0) << vyr_errstring(vyr_);
  EXPECT_EQ(search(vyr_, "cn=c,dc=x", VYR_SCOPE_BASE, nullptr).size(), 1u);
}

TEST_F(Ops, SearchScopesFiltersAndAttributes) {
  ASSERT_EQ(add_ldif(vyr_, kBase), 0);
  // Search returns case-folded DNs, so expectations are written lower-cased and sorted before
  // comparing.
  const std::string ann = "cn=ann lee,ou=people,dc=example,dc=com";
  const std::string bob = "cn=bob ray,ou=people,dc=example,dc=com";
  const std::string people = "ou=people,dc=example,dc=com";
  const std::string top = "dc=example,dc=com";
  struct {
    const char* base;
    vyr_scope scope;
    const char* filter;
    std::vector<std::string> want;
  } cases[] = {
      {"dc=example,dc=com", VYR_SCOPE_BASE, nullptr, {top}},
      {"dc=example,dc=com", VYR_SCOPE_ONELEVEL, nullptr, {people}},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "distinguishedName=*", {ann, bob, top, people}},
      // dc=example,dc=com lies below dc=com, not below the root.
      {"", VYR_SCOPE_ONELEVEL, nullptr, {}},
      {"", VYR_SCOPE_BASE, nullptr, {}},
      {"", VYR_SCOPE_SUBTREE, "(objectclass=person)", {ann, bob}},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(cn=ANN  LEE)", {ann}},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(cn=*e*)", {ann}},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(cn=b*y)", {bob}},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(cn=a*l*e)", {ann}},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(cn=*ee)", {ann}},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(&(objectClass=person)(!(sn=Ray)))", {ann}},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(|(mail=*)(ou=people))", {ann, people}},
      // sn has no ordering rule (RFC 4519): Undefined, and so is its negation.
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(sn>=M)", {}},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(!(sn<=M))", {}},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(mail=ann\\40example.com)", {ann}},
      {"dc=example,dc=com",
       VYR_SCOPE_SUBTREE,
       "(distinguishedName=CN=Bob Ray,OU=People,DC=example,DC=com)",
       {bob}},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(&)", {ann, bob, top, people}},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(|)", {}},
  };
  for (const auto& c : cases) {
    int rc;
    auto got = search(vyr_, c.base, c.scope, c.filter, &rc);
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rc, 0) << c.filter << ": " << vyr_errstring(vyr_);
    EXPECT_EQ(got, want) << "base '" << c.base << "' scope " << c.scope << " filter "
                         << (c.filter ? c.filter : "");
  }
  // Each bad filter must be a protocol error: unclosed, unopened, an extensible match with no
  // rule, a truncated escape, doubled parentheses, two filters outside a set, an empty type, and a
  // doubled star.
  for (const char* bad :
       {"(cn=a", "cn=a)", "(cn:=a)", "(cn=a\\4)", "((cn=a))", "(cn=a)(sn=b)", "(=a)", "(cn=a**)"}) {
    int rc;
    search(vyr_, "dc=example,dc=com", VYR_SCOPE_SUBTREE, bad, &rc);
    EXPECT_EQ(rc, VYR_ERR_PROTOCOL_ERROR) << bad;
  }

  // Attributes: all, some, none, and the DN itself.
  vyrtest::Context ctx;
  vyr_result* res = nullptr;
  // Attribute selection ignores case (SN selects sn), and distinguishedName is returned as the DN
  // in its stored spelling.
  const char* some[] = {"SN", "distinguishedName", nullptr};
  ASSERT_EQ(vyr_search(vyr_, ctx.get(), &res, dn("cn=Ann Lee,ou=People,dc=example,dc=com"),
                       VYR_SCOPE_BASE, some, nullptr),
            0);
  ASSERT_EQ(res->count, 1u);
  EXPECT_EQ(res->msgs[0]->num_elements, 2u);
  EXPECT_EQ(vyrtest::values(res->msgs[0], "sn"), (std::vector<std::string>{"Lee"}));
  EXPECT_EQ(vyrtest::values(res->msgs[0], "distinguishedName"),
            (std::vector<std::string>{"cn=Ann Lee,ou=People,dc=example,dc=com"}));
  // A list holding only the terminator returns every entry but none of its attributes.
  const char* none[] = {nullptr};
  ASSERT_EQ(vyr_search(vyr_, ctx.get(), &res, dn("dc=example,dc=com"), VYR_SCOPE_SUBTREE, none,
                       "distinguishedName=*"),
            0);
  ASSERT_EQ(res->count, 4u);
  for (uint32_t i = 0; i < res->count; ++i) EXPECT_EQ(res->msgs[i]->num_elements, 0u);
  // The star selects all of Ann's stored attributes (objectClass, cn, sn and mail), but not
  // distinguishedName.
  const char* star[] = {"*", nullptr};
  ASSERT_EQ(vyr_search(vyr_, ctx.get(), &res, dn("cn=Ann Lee,ou=People,dc=example,dc=com"),
                       VYR_SCOPE_BASE, star, nullptr),
            0);
  EXPECT_EQ(res->msgs[0]->num_elements, 4u);
}

// Entries added below DNs none of whose ancestors exist start naming
// contexts; the entries added above them later take them in.
TEST_F(Ops, NamingContextsJoinTheTreeAboveThem) {
  // Neither ou=b,dc=x nor dc=x exists, yet both adds succeed; each entry starts a naming context.
  ASSERT_EQ(add_ldif(vyr_, "dn: cn=a,ou=b,dc=x\ncn: a\n\ndn: cn=c,ou=b,dc=x\ncn: c\n"), 0);
  // Adding dc=x later places it above the existing entries without needing ou=b.
  EXPECT_EQ(add_ldif(vyr_, "dn: dc=x\ndc: x\n"), 0);
  // ou=b is still missing: adds below it now fail, the tree under dc=x
  // still finds both.
  EXPECT_EQ(add_ldif(vyr_, "dn: cn=d,ou=b,dc=x\ncn: d\n"), VYR_ERR_NO_SUCH_OBJECT);
  // A subtree search from dc=x reaches the entries below the missing ou=b.
  EXPECT_EQ(search(vyr_, "dc=x", VYR_SCOPE_SUBTREE, nullptr),
            (std::vector<std::string>{"cn=a,ou=b,dc=x", "cn=c,ou=b,dc=x", "dc=x"}));
  // One level below dc=x is empty, since the entries' parent is ou=b, which does not exist.
  EXPECT_EQ(search(vyr_, "dc=x", VYR_SCOPE_ONELEVEL, nullptr), std::vector<std::string>{});
  ASSERT_EQ(add_ldif(vyr_, "dn: ou=b,dc=x\nou: b\n"), 0);
  EXPECT_EQ(search(vyr_, "ou=b,dc=x", VYR_SCOPE_ONELEVEL, nullptr),
            (std::vector<std::string>{"cn=a,ou=b,dc=x", "cn=c,ou=b,dc=x"}));
  // Once ou=b exists it has children, so a plain delete refuses it.
  EXPECT_EQ(vyr_delete(vyr_, dn("ou=b,dc=x")), VYR_ERR_NOT_ALLOWED_ON_NON_LEAF);
  const char* td[] = {"tree_delete:1", nullptr};
  // Tree delete from dc=x removes dc=x, ou=b and both entries, leaving nothing under the root.
  EXPECT_EQ(vyr_delete_ctrl(vyr_, dn("dc=x"), vyr_parse_control_strings(vyr_, vyr_, td)), 0);
  EXPECT_EQ(search(vyr_, "", VYR_SCOPE_SUBTREE, nullptr), std::vector<std::string>{});
}

// Random adds and deletes, many children under some parents; after each
// round every subtree and one-level search matches a walk over a model of
// the entries.
TEST_F(Ops, SearchesMatchAReferenceWalk) {
  // A fixed seed makes every run choose the same parents and deletions.
  std::mt19937 rng(11);
  std::set<std::string> model;  // normalised DNs
  // Every DN ever added, in its original spelling and order of addition; deleted DNs stay in it,
  // and the model tells which are live.
  std::vector<std::string> names{"dc=r"};
  ASSERT_EQ(add_ldif(vyr_, "dn: dc=r\ndc: r\n"), 0);
  model.insert("dc=r");
  vyrtest::Context ctx;
  for (int round = 0; round < 6; ++round) {
    // Each round's adds and deletes run inside one transaction, and searches check the committed
    // state.
    ASSERT_EQ(vyr_transaction_start(vyr_), 0);
    for (int i = 0; i < 150; ++i) {
      // Parents are drawn only from the first 12 names, so those collect many children.
      const std::string parent = names[rng() % std::min<size_t>(names.size(), 12)];
      // A deleted parent is skipped rather than making the add fail.
      if (!model.count(fold(parent))) continue;
      // round*1000+i stays unique because i is below 150.
      std::string name = "cn=E" + std::to_string(round * 1000 + i) + "," + parent;
      ASSERT_EQ(add_ldif(vyr_, "dn: " + name + "\ncn: x\n"), 0) << name;
      names.push_back(name);
      model.insert(fold(name));
    }
    // Delete a third of the leaves.
    for (const auto& n : names) {
      std::string f = fold(n);
      // Two thirds of live names are skipped, so about a third are tried for deletion.
      if (!model.count(f) || rng() % 3) continue;
      // A DN is a leaf when no live DN ends in a comma followed by it. For f = dc=r and m =
      // cn=E0,dc=r (10 characters), the comparison starts at 10-4-1 = 5 and covers 5 characters,
      // ",dc=r". The size check keeps that offset from going negative.
      bool leaf = std::none_of(model.begin(), model.end(), [&](const std::string& m) {
        return m.size() > f.size() &&
               m.compare(m.size() - f.size() - 1, f.size() + 1, "," + f) == 0;
      });
      int rc = vyr_delete(vyr_, vyr_dn_new(ctx.get(), vyr_, n.c_str()));
      // Non-leaves must be refused, and only leaves leave the model. Names run in order of
      // addition, so a parent is tested before its children in the same pass.
      ASSERT_EQ(rc, leaf ? 0 : VYR_ERR_NOT_ALLOWED_ON_NON_LEAF) << n;
      if (leaf) model.erase(f);
    }
    ASSERT_EQ(vyr_transaction_commit(vyr_), 0);
    std::map<std::string, vyr_dn*> parsed;
    // The model's folded DNs are parsed once per round, with no schema handle.
    for (const auto& m : model) parsed[m] = vyr_dn_new(ctx.get(), nullptr, m.c_str());
    // The map iterates in sorted order, so sub and one are sorted as search's results are.
    for (const auto& [base, b] : parsed) {
      std::vector<std::string> sub, one;
      for (const auto& [m, d] : parsed) {
        if (vyr_dn_is_ancestor_or_self(b, d)) sub.push_back(m);
        // One level means exactly one more RDN than the base and the base among its ancestors.
        if (vyr_dn_get_comp_num(d) == vyr_dn_get_comp_num(b) + 1 &&
            vyr_dn_is_ancestor_or_self(b, d))
          one.push_back(m);
      }
      ASSERT_EQ(search(vyr_, base, VYR_SCOPE_SUBTREE, nullptr), sub) << base;
      ASSERT_EQ(search(vyr_, base, VYR_SCOPE_ONELEVEL, nullptr), one) << base;
    }
  }
}

TEST_F(Ops, ReadOnlyHandleRefusesWrites) {
  ASSERT_EQ(add_ldif(vyr_, kBase), 0);
  vyr_context* ro = open_again(VYR_FLG_RDONLY);
  // Reads through the read-only handle see all four entries of kBase.
  EXPECT_EQ(search(ro, "dc=example,dc=com", VYR_SCOPE_SUBTREE, nullptr).size(), 4u);
  // Adds and deletes on a read-only handle are refused with unwilling to perform, not with a file
  // error.
  EXPECT_EQ(add_ldif(ro, "dn: cn=z,dc=example,dc=com\ncn: z\n"), VYR_ERR_UNWILLING_TO_PERFORM);
  EXPECT_EQ(vyr_delete(ro, vyr_dn_new(ro, ro, "cn=Bob Ray,ou=People,dc=example,dc=com")),
            VYR_ERR_UNWILLING_TO_PERFORM);
}

TEST_F(Ops, RefusesFilesThatAreNotDirectories) {
  vyrtest::Context ctx;
  // Text long enough to look like a file's contents must still be refused, even with the create
  // flag.
  harness::write_file(path("text"), "not a database at all, just some text that is long enough");
  vyr_context* v = vyr_init(ctx.get(), nullptr);
  EXPECT_NE(vyr_connect(v, path("text").c_str(), VYR_FLG_CREATE), 0);
  EXPECT_STRNE(vyr_errstring(v), "");
  v = vyr_init(ctx.get(), nullptr);
  EXPECT_NE(vyr_connect(v, path("missing").c_str(), 0), 0);
  // Without the create flag a missing file fails, and the error names the path.
  EXPECT_NE(std::string(vyr_errstring(v)).find("missing"), std::string::npos);
  v = vyr_init(ctx.get(), nullptr);
  ASSERT_EQ(vyr_connect(v, ("file://" + db_).c_str(), 0), 0) << vyr_errstring(v);
  // A context connects only once; a second connect fails.
  EXPECT_NE(vyr_connect(v, db_.c_str(), 0), 0);  // connects once
  // vyr_init given ctx as both its arguments returns null.
  EXPECT_EQ(vyr_init(ctx.get(), ctx.get()), nullptr);
}

// What vyr_search_ldif hands its writer: the text, the number of calls,
// and the most heap in use seen at a call; a writer that fails with
// fail_errno once it has been called that many times.
struct Written {
  std::string text;
  int calls = 0;
  // mallinfo2's uordblks is the number of heap bytes in use, sampled at each writer call.
  size_t peak_heap = 0;
  // A count of -1 is never reached, because calls starts at 0 and only grows.
  int fail_after = -1;
  int fail_errno = 0;
  bool keep = true;    // else only the records are counted
  // Counts each empty-line terminator found within a single chunk.
  size_t records = 0;  // each ends in an empty line
};

int collect(void* priv, const char* text, size_t length) {
  auto* w = static_cast<Written*>(priv);
  // The heap is sampled before the failure check, so a failing call is still measured.
  w->peak_heap = std::max(w->peak_heap, mallinfo2().uordblks);
  // The count before this call is compared, so fail_after 0 fails the first call; calls is still
  // incremented, giving 1 afterwards.
  if (w->calls++ == w->fail_after) {
    errno = w->fail_errno;
    return -1;
  }
  std::string_view chunk(text, length);
  for (size_t at = 0; (at = chunk.find("\n\n", at)) != std::string_view::npos; at += 2)
    ++w->records;
  // With keep false only the counters change, so the collected text does not add to the heap being
  // measured.
  if (w->keep) w->text.append(chunk);
  return 0;
}

int search_ldif(vyr_context* vyr, const char* base, vyr_scope scope, const char* filter,
                const char* const* attrs, Written& w) {
  vyrtest::Context ctx;
  vyr_dn* b = vyr_dn_new(ctx.get(), vyr, base);
  // Passes attrs before filter, which is not vyr_search's order; the base DN is allocated in the
  // temporary ctx.
  return vyr_search_ldif(vyr, b, scope, attrs, filter, collect, &w);
}

// The LDIF records of a text, each ending in an empty line.
std::vector<std::string> records(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\n\n", at);
    // A last record without an empty line is taken to the end of the text. For "a\n\nb\n", the
    // records are "a\n\n" and, with end 4, "b\n".
    if (end == std::string::npos) end = text.size() - 2;
    out.push_back(text.substr(at, end + 2 - at));
    at = end + 2;
  }
  return out;
}

// Streamed records are those vyr_ldif_write_string makes of vyr_search's
// result, for every scope, filter and selection, each after every ancestor
// of it that is printed; naming contexts waiting below a missing entry
// come ahead of the entries above them.
TEST_F(Ops, LdifSearchWritesWhatSearchFinds) {
  // These entries sit below ou=gone and ou=top, which are never added; they go in before kBase
  // creates dc=example,dc=com above part of them.
  ASSERT_EQ(add_ldif(vyr_,
                     "dn: cn=x,ou=gone,dc=example,dc=com\ncn: x\n\n"
                     "dn: cn=y,cn=x,ou=gone,dc=example,dc=com\ncn: y\n\n"
                     "dn: cn=z,ou=deeper,ou=gone,dc=example,dc=com\ncn: z\n\n"
                     "dn: cn=t,ou=top\ncn: t\n\n"),
            0)
      << vyr_errstring(vyr_);
  ASSERT_EQ(add_ldif(vyr_, kBase), 0) << vyr_errstring(vyr_);
  const char* some[] = {"sn", "distinguishedName", nullptr};
  const char* none[] = {nullptr};
  struct Case {
    const char* base;
    vyr_scope scope;
    const char* filter;
    const char* const* attrs;
  } cases[] = {
      {"", VYR_SCOPE_SUBTREE, nullptr, nullptr},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, nullptr, nullptr},
      {"dc=example,dc=com", VYR_SCOPE_SUBTREE, "(|(sn=lee)(cn=y))", some},
      {"ou=People,dc=example,dc=com", VYR_SCOPE_ONELEVEL, nullptr, none},
      {"cn=Ann Lee,ou=People,dc=example,dc=com", VYR_SCOPE_BASE, nullptr, some},
      {"", VYR_SCOPE_ONELEVEL, "objectClass=*", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " scope " + std::to_string(c.scope));
    vyrtest::Context ctx;
    vyr_result* res = nullptr;
    // vyr_search's result, written record by record, is what the stream must produce.
    ASSERT_EQ(vyr_search(vyr_, ctx.get(), &res, dn(c.base), c.scope, c.attrs, c.filter), 0)
        << vyr_errstring(vyr_);
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < res->count; ++i)
      expected.push_back(vyr_ldif_write_string(vyr_, ctx.get(), res->msgs[i]));
    Written w;
    ASSERT_EQ(search_ldif(vyr_, c.base, c.scope, c.filter, c.attrs, w), 0) << vyr_errstring(vyr_);
    auto got = records(w.text);
    // The records are compared as multisets; their order is checked separately below.
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
              std::multiset<std::string>(expected.begin(), expected.end()))
        << w.text;
    // Each record after its parent where that is printed too, and all of
    // them, in their order, added back into a new directory. (An entry
    // printed without attributes is no record to read back.)
    if (c.attrs) continue;
    std::set<std::string> printed;
    vyr_context* again = vyr_init(ctx.get(), nullptr);
    std::string path = (dir() / "again.vyr").string();
    // Clears the file left by an earlier case, so each case adds into an empty directory.
    std::filesystem::remove(path);
    ASSERT_EQ(vyr_connect(again, path.c_str(), VYR_FLG_CREATE), 0);
    std::vector<vyr_ldif*> parsed;
    std::set<std::string> all;
    for (const auto& r : got) {
      const char* text = r.c_str();
      parsed.push_back(vyr_ldif_read_string(vyr_, &text));
      ASSERT_NE(parsed.back(), nullptr) << r;
      // The folded DNs of every printed record, so a parent is required to come first only if it
      // was printed at all.
      all.insert(vyr_dn_get_casefold(parsed.back()->msg->dn));
    }
    for (vyr_ldif* l : parsed) {
      vyr_dn* parent = vyr_dn_get_parent(ctx.get(), l->msg->dn);
      std::string up = parent ? vyr_dn_get_casefold(parent) : "";
      if (all.count(up)) {
        EXPECT_TRUE(printed.count(up)) << vyr_dn_get_linearized(l->msg->dn) << " came first";
      }
      printed.insert(vyr_dn_get_casefold(l->msg->dn));
      // Re-adding in stream order works only if parents come before children; entries below
      // missing ones start naming contexts as before.
      EXPECT_EQ(vyr_add(again, l->msg), 0)
          << vyr_dn_get_linearized(l->msg->dn) << ": " << vyr_errstring(again);
    }
  }
}

// Nothing is written for a search that fails before it finds anything,
// nor for one that finds nothing; a writer that fails stops the search.
TEST_F(Ops, LdifSearchFailures) {
  ASSERT_EQ(add_ldif(vyr_, kBase), 0);
  Written absent;
  EXPECT_EQ(
      search_ldif(vyr_, "ou=Gone,dc=example,dc=com", VYR_SCOPE_SUBTREE, nullptr, nullptr, absent),
      VYR_ERR_NO_SUCH_OBJECT);
  Written bad_filter;
  EXPECT_EQ(search_ldif(vyr_, "", VYR_SCOPE_SUBTREE, "(cn=x", nullptr, bad_filter),
            VYR_ERR_PROTOCOL_ERROR);
  Written nothing;
  // A valid search that matches nothing succeeds without ever calling the writer.
  EXPECT_EQ(search_ldif(vyr_, "", VYR_SCOPE_SUBTREE, "cn=nobody", nullptr, nothing), 0);
  for (const auto* w : {&absent, &bad_filter, &nothing}) EXPECT_EQ(w->calls, 0);
  // A null writer is refused with a protocol error.
  EXPECT_EQ(vyr_search_ldif(vyr_, dn(""), VYR_SCOPE_SUBTREE, nullptr, nullptr, nullptr, nullptr),
            VYR_ERR_PROTOCOL_ERROR);

  Written full;
  // The writer fails on its first call with ENOSPC.
  full.fail_after = 0;
  full.fail_errno = ENOSPC;
  // The writer's failure becomes an operations error, and the single call shows the search stopped
  // at the first failure.
  EXPECT_EQ(search_ldif(vyr_, "", VYR_SCOPE_SUBTREE, nullptr, nullptr, full),
            VYR_ERR_OPERATIONS_ERROR);
  EXPECT_EQ(full.calls, 1);
  // The error text carries strerror's wording for the errno the writer set.
  EXPECT_NE(std::string(vyr_errstring(vyr_)).find(std::strerror(ENOSPC)), std::string::npos)
      << vyr_errstring(vyr_);
}

// The heap in use while the entries are written does not grow with their
// number: 4n entries found take about what n take.
TEST_F(Ops, LdifSearchMemoryDoesNotGrowWithWhatItFinds) {
  // Without a heap count there is nothing to compare, so the test is skipped.
  if (mallinfo2().uordblks == 0) GTEST_SKIP() << "this allocator does not report its heap";
  // Adds one ou entry and n persons below it, each with a 40-character sn, then returns the peak
  // heap above the level measured just before the search.
  auto peak = [&](const char* top, int n) {
    std::string ldif = "dn: " + std::string(top) + "\nou: x\n\n";
    for (int i = 0; i < n; ++i)
      ldif += "dn: cn=person " + std::to_string(i) + "," + top + "\ncn: person " +
              std::to_string(i) + "\nsn: " + std::string(40, 'v') + "\n\n";
    EXPECT_EQ(vyr_transaction_start(vyr_), 0);
    EXPECT_EQ(add_ldif(vyr_, ldif), 0) << vyr_errstring(vyr_);
    EXPECT_EQ(vyr_transaction_commit(vyr_), 0);
    // The baseline is taken after the adds, so only the search's own allocations count.
    size_t before = mallinfo2().uordblks;
    Written w;
    w.keep = false;
    EXPECT_EQ(search_ldif(vyr_, top, VYR_SCOPE_SUBTREE, nullptr, nullptr, w), 0);
    // n persons plus the ou entry itself, so n+1 records.
    EXPECT_EQ(w.records, static_cast<size_t>(n + 1));
    // Clamped at zero in case the peak never rose above the baseline.
    return w.peak_heap - std::min(w.peak_heap, before);
  };
  // The small entries stay stored during the big search; only the 8001 entries under ou=big are
  // found there.
  size_t small = peak("ou=small", 2000);
  size_t big = peak("ou=big", 8000);
  // Growth in proportion to the entries found would make big about four times small, well above
  // this bound.
  EXPECT_LT(big, 2 * small + 64 * 1024)
      << "heap at 2000 entries: " << small << ", at 8000: " << big;
}

}  // namespace
