// The index of children under damage and under hostile shapes of the tree:
// walks bounded by what the tree can hold, entries waiting for a missing
// parent found without a scan of them all, a file of the first format
// version taken as it is. Work is counted as libkiv reads and the key bytes
// they name (kiv_fetch is wrapped here), never timed.
#include <dlfcn.h>
#include <fcntl.h>

#include <string>
#include <vector>

#include "kiv.h"
#include "kiv_records.h"
#include "layout.h"
#include "vyrtest.h"

namespace {

struct Reads {
  uint64_t calls = 0;
  uint64_t key_bytes = 0;
};
Reads reads;

}  // namespace

// Every libkiv read of the library goes through here.
extern "C" Datum kiv_fetch(KIV* kiv, Datum key) {
  using Fetch = Datum (*)(KIV*, Datum);
  static auto real = reinterpret_cast<Fetch>(dlsym(RTLD_NEXT, "kiv_fetch"));
  ++reads.calls;
  reads.key_bytes += key.length;
  return real(kiv, key);
}

namespace {

using vyrtest::add_ldif;
using vyrtest::fold;
using vyrtest::search;
using vyrtest::VyrTest;
namespace layout = vyr::layout;

using Index = VyrTest;

using harness::datum;

// Stores records straight into the database file, as damage would.
void poke(const std::string& db, const std::vector<std::pair<std::string, std::string>>& records) {
  KIV* kiv = kiv_open(db.c_str(), 0, KIV_DEFAULT, O_RDWR, 0);
  ASSERT_NE(kiv, nullptr);
  for (const auto& [key, value] : records)
    ASSERT_EQ(kiv_store(kiv, datum(key), datum(value), KIV_REPLACE), 0);
  kiv_close(kiv);
}

std::string id_value(uint64_t id) {
  std::string v;
  layout::put_u64(v, id);
  return v;
}

const char kTree[] =
    "dn: o=top\no: top\n\n"
    "dn: ou=a,o=top\nou: a\n\n"
    "dn: cn=leaf,ou=a,o=top\ncn: leaf\n\n";

// A child slot that names an ancestor: every walk over it ends with an
// error that tells of damage, instead of running on.
TEST_F(Index, SlotNamingAnAncestorIsDamage) {
  ASSERT_EQ(add_ldif(vyr_, kTree), 0) << vyr_errstring(vyr_);
  // Ids 2, 3, 4 in the order added: slot 0 of the leaf's (empty) list and a
  // count of one in its node turn it into a loop back to o=top.
  layout::Node leaf;
  leaf.parent = 3;
  leaf.slot = 0;
  leaf.children = 1;
  leaf.casefold = fold("cn=leaf,ou=a,o=top");
  poke(db_,
       {{layout::child_key(4, 0), id_value(2)}, {layout::node_key(4), layout::encode_node(leaf)}});

  vyr_context* v = open_again();
  for (auto [base, scope] :
       {std::pair{"", VYR_SCOPE_SUBTREE}, std::pair{"o=top", VYR_SCOPE_SUBTREE},
        std::pair{"cn=leaf,ou=a,o=top", VYR_SCOPE_ONELEVEL}}) {
    int rc = 0;
    reads = {};
    search(v, base, scope, nullptr, &rc);
    EXPECT_EQ(rc, VYR_ERR_OPERATIONS_ERROR) << base;
    EXPECT_NE(std::string(vyr_errstring(v)).find("index is damaged"), std::string::npos)
        << vyr_errstring(v);
    EXPECT_LT(reads.calls, 100u) << base;
  }
  // A subtree delete walks the same index.
  vyr_control tree_delete{VYR_CONTROL_TREE_DELETE_OID, 1, nullptr};
  vyr_control* controls[] = {&tree_delete, nullptr};
  EXPECT_EQ(vyr_delete_ctrl(v, dn("o=top"), controls), VYR_ERR_OPERATIONS_ERROR);
  EXPECT_EQ(search(open_again(), "o=top", VYR_SCOPE_BASE, nullptr).size(), 1u);
}

// An entry whose subtree still holds entries that wait for a missing
// parent is no leaf; a subtree delete takes them along.
TEST_F(Index, DetachedEntriesBelowMakeANonLeaf) {
  ASSERT_EQ(add_ldif(vyr_,
                     "dn: cn=x,ou=gone,o=top\ncn: x\n\n"
                     "dn: cn=y,ou=gone,o=top\ncn: y\n\n"
                     "dn: o=top\no: top\n\n"),
            0)
      << vyr_errstring(vyr_);
  EXPECT_EQ(vyr_delete(vyr_, dn("o=top")), VYR_ERR_NOT_ALLOWED_ON_NON_LEAF);
  EXPECT_EQ(search(vyr_, "o=top", VYR_SCOPE_SUBTREE, nullptr).size(), 3u);
  vyr_control tree_delete{VYR_CONTROL_TREE_DELETE_OID, 1, nullptr};
  vyr_control* controls[] = {&tree_delete, nullptr};
  EXPECT_EQ(vyr_delete_ctrl(vyr_, dn("o=top"), controls), 0) << vyr_errstring(vyr_);
  EXPECT_EQ(search(vyr_, "", VYR_SCOPE_SUBTREE, nullptr), std::vector<std::string>{});
  // Nothing is left of the missing parent either: it can be added plainly.
  EXPECT_EQ(add_ldif(vyr_, "dn: ou=gone,o=top\nou: gone\n\n"), 0) << vyr_errstring(vyr_);
  EXPECT_EQ(search(vyr_, "ou=gone,o=top", VYR_SCOPE_ONELEVEL, nullptr), std::vector<std::string>{});
}

// Entries waiting for a parent move below it when it comes, and the
// missing-parent rules hold whatever the order of the adds.
TEST_F(Index, WaitingEntriesJoinTheirParent) {
  ASSERT_EQ(add_ldif(vyr_,
                     "dn: cn=x,ou=gone,o=top\ncn: x\n\n"
                     "dn: cn=deep,cn=z,ou=gone,o=top\ncn: deep\n\n"
                     "dn: o=top\no: top\n\n"),
            0)
      << vyr_errstring(vyr_);
  // o=top exists now: a new entry below a missing parent under it is refused.
  EXPECT_EQ(add_ldif(vyr_, "dn: cn=w,ou=other,o=top\ncn: w\n\n"), VYR_ERR_NO_SUCH_OBJECT);
  // So is one below a missing parent under a waiting entry.
  EXPECT_EQ(add_ldif(vyr_, "dn: cn=v,cn=u,cn=x,ou=gone,o=top\ncn: v\n\n"), VYR_ERR_NO_SUCH_OBJECT);
  ASSERT_EQ(add_ldif(vyr_, "dn: ou=gone,o=top\nou: gone\n\n"), 0) << vyr_errstring(vyr_);
  EXPECT_EQ(search(vyr_, "ou=gone,o=top", VYR_SCOPE_ONELEVEL, nullptr),
            std::vector<std::string>{fold("cn=x,ou=gone,o=top")});
  ASSERT_EQ(add_ldif(vyr_, "dn: cn=z,ou=gone,o=top\ncn: z\n\n"), 0) << vyr_errstring(vyr_);
  EXPECT_EQ(search(vyr_, "cn=z,ou=gone,o=top", VYR_SCOPE_ONELEVEL, nullptr),
            std::vector<std::string>{fold("cn=deep,cn=z,ou=gone,o=top")});
  EXPECT_EQ(vyr_delete(vyr_, dn("cn=deep,cn=z,ou=gone,o=top")), 0) << vyr_errstring(vyr_);
  EXPECT_EQ(search(vyr_, "", VYR_SCOPE_SUBTREE, nullptr).size(), 4u);
}

// Encodes an entry record with one attribute of one value.
std::string entry_record(uint64_t id, const std::string& dn, const std::string& attr,
                         const std::string& value) {
  std::string s;
  layout::put_u64(s, id);
  layout::put_u32(s, static_cast<uint32_t>(dn.size()));
  s += dn;
  layout::put_u32(s, 1);
  layout::put_u32(s, static_cast<uint32_t>(attr.size()));
  s += attr;
  layout::put_u32(s, 1);
  layout::put_u32(s, static_cast<uint32_t>(value.size()));
  s += value;
  return s;
}

// A file of format version 2 lists its detached entries below id 1
// themselves: it is read as it is, and rewritten at the first writable
// connect.
TEST_F(Index, DetachedListOfFormatVersionTwoIsReadAndUpgraded) {
  std::string v1 = path("v2.vyr").string();
  std::string meta(layout::kMagic, 4);
  layout::put_u32(meta, layout::kVersionDetachedList);
  layout::put_u64(meta, 4);
  layout::Node root, list, top, x;
  list.children = 1;
  root.children = 1;
  top.parent = layout::kRootId;
  top.casefold = "o=top";
  x.parent = layout::kDetachedId;
  x.casefold = "cn=x,ou=gone,o=top";
  {
    KIV* kiv = kiv_open(v1.c_str(), 0, KIV_DEFAULT, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(kiv, nullptr);
    kiv_close(kiv);
  }
  poke(v1, {{std::string(layout::kMetaKey), meta},
            {layout::node_key(0), layout::encode_node(root)},
            {layout::node_key(1), layout::encode_node(list)},
            {layout::node_key(2), layout::encode_node(top)},
            {layout::node_key(3), layout::encode_node(x)},
            {layout::child_key(0, 0), id_value(2)},
            {layout::child_key(1, 0), id_value(3)},
            {layout::entry_key("o=top"), entry_record(2, "o=top", "o", "top")},
            {layout::entry_key("cn=x,ou=gone,o=top"),
             entry_record(3, "cn=x,ou=gone,o=top", "cn", "x")}});
  const std::vector<std::string> all = {"cn=x,ou=gone,o=top", "o=top"};

  vyrtest::Context ctx;
  harness::age_file(v1);
  const harness::FileState before = harness::file_state(v1);
  vyr_context* ro = vyr_init(ctx.get(), nullptr);
  ASSERT_EQ(vyr_connect(ro, v1.c_str(), VYR_FLG_RDONLY), 0) << vyr_errstring(ro);
  EXPECT_EQ(search(ro, "", VYR_SCOPE_SUBTREE, nullptr), all);
  EXPECT_EQ(search(ro, "o=top", VYR_SCOPE_SUBTREE, nullptr), all);
  // A reader (vyrsearch) leaves the old format as it is.
  EXPECT_TRUE(harness::file_state(v1) == before);

  vyr_context* rw = vyr_init(ctx.get(), nullptr);
  ASSERT_EQ(vyr_connect(rw, v1.c_str(), 0), 0) << vyr_errstring(rw);
  EXPECT_EQ(search(rw, "o=top", VYR_SCOPE_SUBTREE, nullptr), all);
  EXPECT_EQ(vyr_delete(rw, vyr_dn_new(ctx.get(), rw, "o=top")), VYR_ERR_NOT_ALLOWED_ON_NON_LEAF);
  ASSERT_EQ(add_ldif(rw, "dn: ou=gone,o=top\nou: gone\n\n"), 0) << vyr_errstring(rw);
  EXPECT_EQ(search(rw, "ou=gone,o=top", VYR_SCOPE_ONELEVEL, nullptr),
            std::vector<std::string>{"cn=x,ou=gone,o=top"});
}

// Work of adding n entries below missing parents, and then of 50 adds of
// unrelated entries: libkiv reads of both.
std::pair<uint64_t, uint64_t> detached_cost(vyr_context* vyr, int n) {
  std::string ldif;
  for (int i = 0; i < n; i++)
    ldif += "dn: cn=e" + std::to_string(i) + ",ou=g" + std::to_string(i) + ",o=gone\ncn: e\n\n";
  std::string later;
  for (int i = 0; i < 50; i++) later += "dn: o=new" + std::to_string(i) + "\no: new\n\n";
  EXPECT_EQ(vyr_transaction_start(vyr), 0);
  reads = {};
  EXPECT_EQ(add_ldif(vyr, ldif), 0) << vyr_errstring(vyr);
  uint64_t first = reads.calls;
  reads = {};
  EXPECT_EQ(add_ldif(vyr, later), 0) << vyr_errstring(vyr);
  EXPECT_EQ(vyr_transaction_commit(vyr), 0);
  return {first, reads.calls};
}

TEST_F(Index, EntriesBelowMissingParentsCostLinearWork) {
  auto [small, small_after] = detached_cost(vyr_, 250);
  vyr_context* big_db = nullptr;
  {
    std::string db = path("big.vyr").string();
    big_db = vyr_init(top_.get(), nullptr);
    ASSERT_EQ(vyr_connect(big_db, db.c_str(), VYR_FLG_CREATE), 0);
  }
  auto [big, big_after] = detached_cost(big_db, 1000);
  EXPECT_LT(big, 6 * small) << "reads for 250 entries: " << small << ", for 1000: " << big;
  EXPECT_LT(big_after, 2 * small_after)
      << "reads of later adds after 250: " << small_after << ", after 1000: " << big_after;
}

// One DN of many RDNs, none of whose ancestors exists: the key bytes read
// grow with its length, not with its square.
TEST_F(Index, DeepDnWithoutAncestorsCostsLinearWork) {
  auto cost = [&](int depth) {
    std::string dn = "cn=leaf";
    for (int i = 0; i < depth; i++) dn += ",ou=level" + std::to_string(i);
    reads = {};
    EXPECT_EQ(add_ldif(vyr_, "dn: " + dn + "\ncn: leaf\n\n"), 0) << vyr_errstring(vyr_);
    return reads.key_bytes;
  };
  uint64_t small = cost(250);
  uint64_t big = cost(1000);
  EXPECT_LT(big, 6 * small) << "key bytes read for 250 RDNs: " << small << ", for 1000: " << big;
}

}  // namespace
