// The index of children under damage and under hostile shapes of the tree:
// walks bounded by what the tree can hold, entries waiting for a missing
// parent found without a scan of them all, a file of the first format
// version taken as it is. Work is counted as libkiv reads and the key bytes
// they name (kiv_fetch is wrapped here), never timed.
#include <dlfcn.h>
#include <fcntl.h>

#include <cstdlib>
#include <functional>
#include <map>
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

class Index : public VyrTest {
 protected:
  void expect_damage_seen(const std::string& what, const char* parent);
};

using harness::datum;

// Stores records straight into the database file, as damage would.
void poke(const std::string& db, const std::vector<std::pair<std::string, std::string>>& records) {
  KIV* kiv = kiv_open(db.c_str(), 0, KIV_DEFAULT, O_RDWR, 0);
  ASSERT_NE(kiv, nullptr);
  for (const auto& [key, value] : records)
    ASSERT_EQ(kiv_store(kiv, datum(key), datum(value), KIV_REPLACE), 0);
  kiv_close(kiv);
}

void unpoke(const std::string& db, const std::string& key) {
  KIV* kiv = kiv_open(db.c_str(), 0, KIV_DEFAULT, O_RDWR, 0);
  ASSERT_NE(kiv, nullptr);
  ASSERT_EQ(kiv_delete(kiv, datum(key)), 0);
  kiv_close(kiv);
}

std::string id_value(uint64_t id) {
  std::string v;
  layout::put_u64(v, id);
  return v;
}


// The record under key as it is in the file.
std::string peek(const std::string& db, const std::string& key) {
  KIV* kiv = kiv_open(db.c_str(), 0, KIV_DEFAULT, O_RDONLY, 0);
  EXPECT_NE(kiv, nullptr);
  if (!kiv) return {};
  Datum d = kiv_fetch(kiv, datum(key));
  std::string v = d.bytes ? std::string(reinterpret_cast<char*>(d.bytes), d.length) : "";
  free(d.bytes);
  kiv_close(kiv);
  return v;
}

// The node of id with its number of children set to count.
std::pair<std::string, std::string> with_children(const std::string& db, uint64_t id,
                                                  uint64_t count) {
  std::string node = peek(db, layout::node_key(id));
  layout::set_u64(node, layout::kNodeChildren, count);
  return {layout::node_key(id), node};
}

// Every walk over a damaged index (searches from three places, the last
// one level below the damaged list's parent, and a subtree delete) ends with an error that tells of damage, instead of
// running on or skipping entries, and the delete changes nothing.
void Index::expect_damage_seen(const std::string& what, const char* parent) {
  vyr_context* v = open_again();
  for (auto [base, scope] :
       {std::pair{"", VYR_SCOPE_SUBTREE}, std::pair{"o=top", VYR_SCOPE_SUBTREE},
        std::pair{parent, VYR_SCOPE_ONELEVEL}}) {
    int rc = 0;
    reads = {};
    search(v, base, scope, nullptr, &rc);
    EXPECT_EQ(rc, VYR_ERR_OPERATIONS_ERROR) << what << ": " << base;
    EXPECT_NE(std::string(vyr_errstring(v)).find("index is damaged"), std::string::npos)
        << what << ": " << vyr_errstring(v);
    EXPECT_LT(reads.calls, 200u) << what << ": " << base;
  }
  vyr_control tree_delete{VYR_CONTROL_TREE_DELETE_OID, 1, nullptr};
  vyr_control* controls[] = {&tree_delete, nullptr};
  EXPECT_EQ(vyr_delete_ctrl(v, dn("o=top"), controls), VYR_ERR_OPERATIONS_ERROR) << what;
  EXPECT_EQ(search(open_again(), "o=top", VYR_SCOPE_BASE, nullptr).size(), 1u) << what;
}

// Ids 2, 3, 4 in the order added, then the 100 people below ou=a (ids 5
// to 104, in two chunks).
const char kTree[] =
    "dn: o=top\no: top\n\n"
    "dn: ou=a,o=top\nou: a\n\n"
    "dn: cn=leaf,ou=a,o=top\ncn: leaf\n\n";

std::string people(int n) {
  std::string ldif;
  for (int i = 0; i < n; i++)
    ldif += "dn: cn=p" + std::to_string(i) + ",ou=a,o=top\ncn: p\n\n";
  return ldif;
}

TEST_F(Index, DamagedChunksAreSeen) {
  struct Case {
    const char* what;
    const char* parent;
    std::function<std::vector<std::pair<std::string, std::string>>(const std::string&)> records;
  };
  const std::vector<Case> cases = {
      // Slot 0 of the leaf's (empty) list and a count of one in its node
      // turn it into a loop back to o=top.
      {"a slot naming an ancestor", "cn=leaf,ou=a,o=top",
       [](const std::string& db) {
         return std::vector{std::pair{layout::chunk_key(4, 0), id_value(2)},
                            with_children(db, 4, 1)};
       }},
      // The leaf lists a child of ou=a as its own.
      {"a slot naming another parent's child", "cn=leaf,ou=a,o=top",
       [](const std::string& db) {
         return std::vector{std::pair{layout::chunk_key(4, 0), id_value(7)},
                            with_children(db, 4, 1)};
       }},
      {"a slot naming an id never handed out", "cn=leaf,ou=a,o=top",
       [](const std::string& db) {
         return std::vector{std::pair{layout::chunk_key(4, 0), id_value(1000)},
                            with_children(db, 4, 1)};
       }},
      {"a missing chunk", "ou=a,o=top",
       [](const std::string&) {
         return std::vector{std::pair{layout::chunk_key(3, 1), std::string()}};
       }},
      {"a chunk shorter than its count says", "ou=a,o=top",
       [](const std::string& db) {
         return std::vector{std::pair{layout::chunk_key(3, 1),
                                      peek(db, layout::chunk_key(3, 1)).substr(8)}};
       }},
      {"a count beyond the chunks", "ou=a,o=top", [](const std::string& db) {
         return std::vector{with_children(db, 3, 1000)};
       }},
  };
  for (const auto& c : cases) {
    std::string db = path(std::string("damaged-") + std::to_string(&c - cases.data())).string();
    vyr_context* v = vyr_init(top_.get(), nullptr);
    ASSERT_EQ(vyr_connect(v, db.c_str(), VYR_FLG_CREATE), 0);
    ASSERT_EQ(add_ldif(v, std::string(kTree) + people(100)), 0) << vyr_errstring(v);
    ASSERT_EQ(peek(db, layout::chunk_key(3, 1)).size(), 37u * 8) << "ou=a's second chunk";
    auto records = c.records(db);
    // An empty value stands for a record taken away.
    std::vector<std::pair<std::string, std::string>> put;
    for (auto& r : records)
      if (!r.second.empty()) put.push_back(r);
    poke(db, put);
    for (auto& r : records)
      if (r.second.empty()) unpoke(db, r.first);
    db_ = db;
    expect_damage_seen(c.what, c.parent);
  }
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

// A node of a file of format version 2 or 3: id, parent, normalised DN,
// and whether it has an entry (a phantom has none).
struct OldNode {
  uint64_t id;
  uint64_t parent;
  std::string casefold;
  bool entry = true;
};

// The hash by which a phantom is found: FNV-1a over the RDNs of its DN from
// the root down, each followed by a comma (the DNs here have no escapes).
uint64_t dn_hash(const std::string& dn) {
  std::vector<std::string> rdns;
  for (size_t at = 0, comma; at <= dn.size(); at = comma + 1) {
    comma = std::min(dn.find(',', at), dn.size());
    rdns.push_back(dn.substr(at, comma - at));
  }
  uint64_t h = 14695981039346656037ull;
  for (auto r = rdns.rbegin(); r != rdns.rend(); ++r)
    for (char c : *r + ",") h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  return h;
}

// Makes a file of format version 2 or 3 holding those nodes (listed in
// their parents' slots in the order given) below the pseudo entries.
void write_slot_file(const std::string& file, uint32_t version, const std::vector<OldNode>& nodes) {
  {
    KIV* kiv = kiv_open(file.c_str(), 0, KIV_DEFAULT, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(kiv, nullptr);
    kiv_close(kiv);
  }
  std::map<uint64_t, layout::Node> all;
  all[0] = {};
  all[1] = {};
  std::vector<std::pair<std::string, std::string>> records;
  uint64_t next = layout::kFirstId;
  for (const auto& o : nodes) {
    auto& p = all.at(o.parent);
    layout::Node n;
    n.parent = o.parent;
    n.slot = p.children++;
    n.casefold = o.casefold;
    all[o.id] = n;
    records.emplace_back(layout::slot_key(o.parent, n.slot), id_value(o.id));
    if (o.entry)
      records.emplace_back(layout::entry_key(o.casefold),
                           entry_record(o.id, o.casefold, "cn", o.casefold));
    next = std::max(next, o.id + 2);  // an id deleted after the last
  }
  for (const auto& [id, n] : all)
    records.emplace_back(layout::node_key(id), layout::encode_slot_node(n));
  for (const auto& o : nodes)
    if (!o.entry) records.emplace_back(layout::phantom_key(dn_hash(o.casefold)), id_value(o.id));
  std::string meta(layout::kMagic, 4);
  layout::put_u32(meta, version);
  layout::put_u64(meta, next);
  records.emplace_back(std::string(layout::kMetaKey), meta);
  poke(file, records);
}

// A file of an older format version is refused by a read-only connect,
// which says how to upgrade it and leaves it as it is.
void expect_refused_read_only(const std::string& file, uint32_t version) {
  vyrtest::Context ctx;
  harness::age_file(file);
  const harness::FileState before = harness::file_state(file);
  vyr_context* ro = vyr_init(ctx.get(), nullptr);
  EXPECT_EQ(vyr_connect(ro, file.c_str(), VYR_FLG_RDONLY), VYR_ERR_OPERATIONS_ERROR);
  std::string why = vyr_errstring(ro);
  EXPECT_NE(why.find("format version " + std::to_string(version)), std::string::npos) << why;
  EXPECT_NE(why.find("open it once for writing"), std::string::npos) << why;
  EXPECT_TRUE(harness::file_state(file) == before);
}

// A file of format version 2 lists its detached entries below id 1
// themselves: the first writable connect moves them below phantoms.
TEST_F(Index, FormatVersionTwoIsUpgraded) {
  std::string file = path("v2.vyr").string();
  write_slot_file(file, layout::kVersionDetachedList,
                  {{2, layout::kRootId, "o=top"}, {3, layout::kDetachedId, "cn=x,ou=gone,o=top"}});
  expect_refused_read_only(file, layout::kVersionDetachedList);

  vyrtest::Context ctx;
  vyr_context* rw = vyr_init(ctx.get(), nullptr);
  ASSERT_EQ(vyr_connect(rw, file.c_str(), 0), 0) << vyr_errstring(rw);
  const std::vector<std::string> all = {"cn=x,ou=gone,o=top", "o=top"};
  EXPECT_EQ(search(rw, "o=top", VYR_SCOPE_SUBTREE, nullptr), all);
  EXPECT_EQ(vyr_delete(rw, vyr_dn_new(ctx.get(), rw, "o=top")), VYR_ERR_NOT_ALLOWED_ON_NON_LEAF);
  ASSERT_EQ(add_ldif(rw, "dn: ou=gone,o=top\nou: gone\n\n"), 0) << vyr_errstring(rw);
  EXPECT_EQ(search(rw, "ou=gone,o=top", VYR_SCOPE_ONELEVEL, nullptr),
            std::vector<std::string>{"cn=x,ou=gone,o=top"});
  // A reader takes it now.
  vyr_context* ro = vyr_init(ctx.get(), nullptr);
  ASSERT_EQ(vyr_connect(ro, file.c_str(), VYR_FLG_RDONLY), 0) << vyr_errstring(ro);
  EXPECT_EQ(search(ro, "", VYR_SCOPE_SUBTREE, nullptr).size(), 3u);
}

// A file of format version 3 keeps one record per child slot and its
// entries under their DNs: the first writable connect packs the slots
// into chunks and the entries into their nodes, ids and order kept.
TEST_F(Index, FormatVersionThreeIsUpgraded) {
  std::string file = path("v3.vyr").string();
  std::vector<OldNode> nodes = {{2, layout::kRootId, "o=top"}};
  std::vector<std::string> people;
  for (uint64_t i = 0; i < 70; i++) {
    people.push_back("cn=p" + std::to_string(i) + ",o=top");
    nodes.push_back({3 + i, 2, people.back()});
  }
  nodes.push_back({80, layout::kDetachedId, "ou=gone,o=other", false});
  nodes.push_back({81, 80, "cn=x,ou=gone,o=other"});
  write_slot_file(file, layout::kVersionSlots, nodes);
  expect_refused_read_only(file, layout::kVersionSlots);

  vyrtest::Context ctx;
  vyr_context* rw = vyr_init(ctx.get(), nullptr);
  ASSERT_EQ(vyr_connect(rw, file.c_str(), 0), 0) << vyr_errstring(rw);
  // The children in the order of their slots, across two chunks.
  int rc = -1;
  vyr_result* res = nullptr;
  rc = vyr_search(rw, ctx.get(), &res, vyr_dn_new(ctx.get(), rw, "o=top"), VYR_SCOPE_ONELEVEL,
                  nullptr, nullptr);
  ASSERT_EQ(rc, 0) << vyr_errstring(rw);
  ASSERT_EQ(res->count, 70u);
  for (unsigned i = 0; i < res->count; i++)
    EXPECT_EQ(vyr_dn_get_casefold(res->msgs[i]->dn), people[i]);
  EXPECT_EQ(peek(file, layout::chunk_key(2, 1)).size(), 6u * 8);
  EXPECT_EQ(peek(file, layout::slot_key(2, 0)), "") << "a slot record is left";
  EXPECT_EQ(peek(file, layout::entry_key("o=top")), id_value(2));
  // The waiting entry is still below its phantom, and its parent adopts it.
  ASSERT_EQ(add_ldif(rw, "dn: o=other\no: other\n\ndn: ou=gone,o=other\nou: gone\n\n"), 0)
      << vyr_errstring(rw);
  EXPECT_EQ(search(rw, "ou=gone,o=other", VYR_SCOPE_ONELEVEL, nullptr),
            std::vector<std::string>{"cn=x,ou=gone,o=other"});
  // Deletes work on the packed lists.
  ASSERT_EQ(vyr_delete(rw, vyr_dn_new(ctx.get(), rw, "cn=p0,o=top")), 0) << vyr_errstring(rw);
  EXPECT_EQ(search(rw, "", VYR_SCOPE_SUBTREE, nullptr).size(), 73u);
  EXPECT_EQ(peek(file, std::string(layout::kMetaKey)).substr(4, 4), std::string("\4\0\0\0", 4));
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
