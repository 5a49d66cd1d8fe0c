// Single-process behaviour of libkiv: opening and creating, every operation,
// transactions seen from a second handle, free-space reuse.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "harness.h"
#include "kivtest.h"

using namespace kivtest;

namespace {

// The key after "k<i>" among "k0" to "k999", round.
std::string next_key(const std::string& key) {
  // Parses the digits after the one-letter prefix and wraps past 999, so "k41" gives "k42" and
  // "k999" gives "k0".
  return join("k", (std::stoi(key.substr(1)) + 1) % 1000);
}

// Each test gets its own temporary directory from TempDirTest. db() names the single database file
// in it, and create() opens that file read-write, creating it with mode 0600 if it is absent.
class Kiv : public harness::TempDirTest {
 protected:
  std::string db() const { return path("test.kiv").string(); }
  KIV* create(int hash_size = 0) {
    return kiv_open(db().c_str(), hash_size, 0, O_RDWR | O_CREAT, 0600);
  }
};

TEST_F(Kiv, CreateOpenFlagsAndHashSize) {
  // An uncommon size such as 131 lets the later opens show that the size read from the file is
  // used, rather than a default or the 999 asked for.
  KIV* k = create(131);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(kiv_hash_size(k), 131);
  EXPECT_STREQ(kiv_name(k), db().c_str());
  EXPECT_GE(kiv_fd(k), 0);
  ASSERT_EQ(kiv_close(k), 0);
  // Masking with perms::all keeps only the permission bits. The expected owner read and write
  // match the 0600 given at creation.
  EXPECT_EQ(std::filesystem::status(db()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The stored size wins over the one asked for at a later open.
  k = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(kiv_hash_size(k), 131);
  kiv_close(k);
  k = kiv_open(db().c_str(), 999, 0, O_RDWR, 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(kiv_hash_size(k), 131);
  kiv_close(k);

  // errno is cleared before each failing open, so the check sees what that call set and not a
  // value left over.
  errno = 0;
  EXPECT_EQ(kiv_open(db().c_str(), 0, 0, O_RDWR | O_CREAT | O_EXCL, 0600), nullptr);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(kiv_open(path("missing").c_str(), 0, 0, O_RDONLY, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // A negative hash size is rejected before any file is made, so no file named neg remains
  // afterwards.
  EXPECT_EQ(kiv_open(path("neg").c_str(), -1, 0, O_RDWR | O_CREAT, 0600), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(std::filesystem::exists(path("neg")));
  errno = 0;
  EXPECT_EQ(kiv_open(path("huge").c_str(), 1 << 30, 0, O_RDWR | O_CREAT, 0600), nullptr);
  EXPECT_EQ(errno, EINVAL);

  // Write-only access is widened to read-write: a store must read the file.
  KIV* w = kiv_open(path("wronly").c_str(), 0, 0, O_WRONLY | O_CREAT, 0600);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(put(w, "k", "v"), 0);
  EXPECT_EQ(fetch(w, "k"), "v");
  kiv_close(w);

  // O_EXCL on a fresh name must succeed. With hash size 0 the library picks its own size, which
  // only has to be positive.
  KIV* d = kiv_open(path("default").c_str(), 0, 0, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_NE(d, nullptr);
  EXPECT_GT(kiv_hash_size(d), 0);
  kiv_close(d);
}

// Each case is written as its own file and opened read-only with KIV_NOLOCK through kiv_open_ex
// with the logging callback. Every refusal must give EINVAL, exactly one log line naming the file,
// and unchanged bytes.
TEST_F(Kiv, FilesThatAreNoDatabaseAreRefused) {
  KIV* k = create();
  ASSERT_EQ(put(k, "a", "b"), 0);
  kiv_close(k);
  std::string good = harness::read_file(db());
  std::string bad_crc = good;
  bad_crc[13] ^= 1;  // hash size changed under the header checksum
  std::string bad_version = good;
  bad_version[8] = 9;

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "hello, this is no database\n"},
      {"short", good.substr(0, 20)},
      {"checksum", bad_crc},
      {"version", bad_version},
      {"zeros", std::string(8192, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(path(c.name), c.bytes);
    // log_lines is one list for the whole process, so it is cleared per case to count only that
    // open's messages.
    log_lines().clear();
    errno = 0;
    KIV* x = kiv_open_ex(path(c.name).c_str(), 0, KIV_NOLOCK, O_RDONLY, 0, logging(), nullptr);
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_NE(log_lines()[0].find(path(c.name).string()), std::string::npos);
    EXPECT_EQ(harness::read_file(path(c.name)), c.bytes) << "the file must stay untouched";
  }
  // Opening the test directory itself must also fail with EINVAL.
  errno = 0;
  EXPECT_EQ(kiv_open(dir().c_str(), 0, 0, O_RDONLY, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Kiv, StoreFetchDelete) {
  KIV* k = create(7);  // small: long chains
  ASSERT_NE(k, nullptr);
  // Six bytes, including a NUL, 0xff, a newline, a quote and a backslash. The explicit length
  // keeps the string from ending at the NUL.
  std::string binary("\0\x01\xff\n\"\\", 6);
  ASSERT_EQ(put(k, "key", "value"), 0);
  ASSERT_EQ(put(k, binary, binary + binary), 0);
  // An empty key and an empty value are stored and fetched like any other.
  ASSERT_EQ(put(k, "", "empty key"), 0);
  ASSERT_EQ(put(k, "empty value", ""), 0);
  EXPECT_EQ(fetch(k, "key"), "value");
  EXPECT_EQ(fetch(k, binary), binary + binary);
  EXPECT_EQ(fetch(k, ""), "empty key");
  EXPECT_EQ(fetch(k, "empty value"), "");
  EXPECT_EQ(fetch(k, "nope"), std::nullopt);
  // The failed fetch leaves KIV_ERR_NOEXIST on the handle, readable afterwards through kiv_error.
  EXPECT_EQ(kiv_error(k), KIV_ERR_NOEXIST);
  EXPECT_EQ(kiv_exists(k, datum("key")), 1);
  EXPECT_EQ(kiv_exists(k, datum("nope")), 0);

  // Insert-only fails on an existing key and leaves the value; replace
  // overwrites, also with a value of another size.
  EXPECT_EQ(put(k, "key", "other", KIV_INSERT), -1);
  EXPECT_EQ(kiv_error(k), KIV_ERR_EXISTS);
  EXPECT_STRNE(kiv_errorstr(k), "");
  EXPECT_EQ(fetch(k, "key"), "value");
  EXPECT_EQ(put(k, "new", "x", KIV_INSERT), 0);
  // The replacing value is 5000 bytes against the old 5, so replace must handle a size change.
  EXPECT_EQ(put(k, "key", std::string(5000, 'v')), 0);
  EXPECT_EQ(fetch(k, "key"), std::string(5000, 'v'));

  // kiv_storev joins the parts in order, so "ab", "" and "cde" give "abcde". Zero parts with a
  // null array store an empty value.
  Datum parts[] = {datum("ab"), datum(""), datum("cde")};
  EXPECT_EQ(kiv_storev(k, datum("vec"), parts, 3, KIV_REPLACE), 0);
  EXPECT_EQ(fetch(k, "vec"), "abcde");
  EXPECT_EQ(kiv_storev(k, datum("vec0"), nullptr, 0, KIV_REPLACE), 0);
  EXPECT_EQ(fetch(k, "vec0"), "");

  EXPECT_EQ(kiv_delete(k, datum("key")), 0);
  EXPECT_EQ(fetch(k, "key"), std::nullopt);
  // A second delete of the same key fails with -1 and KIV_ERR_NOEXIST.
  EXPECT_EQ(kiv_delete(k, datum("key")), -1);
  EXPECT_EQ(kiv_error(k), KIV_ERR_NOEXIST);
  // Once the key is deleted, an insert-only store of it succeeds again.
  EXPECT_EQ(put(k, "key", "again", KIV_INSERT), 0);
  ASSERT_EQ(kiv_close(k), 0);

  // After close and reopen, list must give exactly the seven surviving records. Both sides are
  // sorted, since list returns traversal order.
  k = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
  ASSERT_NE(k, nullptr);
  Listing l = list(k);
  std::sort(l.records.begin(), l.records.end());
  std::vector<Record> want = {
      {"", "empty key"}, {binary, binary + binary}, {"empty value", ""}, {"key", "again"},
      {"new", "x"},      {"vec", "abcde"},          {"vec0", ""}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(l.result, 7);
  EXPECT_EQ(l.records, want);
  // On a read-only handle, stores fail with KIV_ERR_RDONLY, and deletes and kiv_lockall also
  // return -1.
  EXPECT_EQ(put(k, "ro", "x"), -1);
  EXPECT_EQ(kiv_error(k), KIV_ERR_RDONLY);
  EXPECT_EQ(kiv_delete(k, datum("key")), -1);
  EXPECT_EQ(kiv_lockall(k), -1);
  kiv_close(k);
}

TEST_F(Kiv, TraversalStopsEarlyAndMayDelete) {
  KIV* k = create(11);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(put(k, join("k", i), "v"), 0);
  int seen = 0;
  // The walk stops on the first nonzero return, and kiv_traverse counts the visit that stopped it,
  // so both the result and the counter are 5.
  auto stop_at_5 = [](KIV*, Datum, Datum, void* p) -> int { return ++*static_cast<int*>(p) == 5; };
  EXPECT_EQ(kiv_traverse(k, stop_at_5, &seen), 5);
  EXPECT_EQ(seen, 5);
  // With a null callback, kiv_traverse only counts the records.
  EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), 100);

  // Deleting every other record from inside the traversal.
  auto delete_odd = [](KIV* kv, Datum key, Datum, void*) {
    std::string s = string_of(key);
    // Keys with an odd number after the k are deleted while the walk goes on. The result still
    // counts all 100 visits, and 50 records remain.
    if (std::stoi(s.substr(1)) % 2) kiv_delete(kv, key);
    return 0;
  };
  EXPECT_EQ(kiv_traverse(k, delete_odd, nullptr), 100);
  EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), 50);
  EXPECT_EQ(fetch(k, "k3"), std::nullopt);
  EXPECT_EQ(fetch(k, "k4"), "v");
  kiv_close(k);
}

// A callback that writes: every record present at the start is visited
// exactly once (a record replaced before its turn in its new version),
// records it adds are not visited, and the result is the number of visits.
TEST_F(Kiv, TraversalWhoseCallbackWritesVisitsEachRecordOnce) {
  constexpr int kRecords = 1000;
  // visits counts callback calls per key; calls counts all calls and backs the stop that ends a
  // runaway walk.
  struct Walk {
    std::string what;
    std::map<std::string, int> visits;
    int calls = 0;
  };
  using Act = void (*)(KIV*, const std::string& key, const std::string& value);
  // deletes_ahead marks the cases whose action removes keys that may not have been visited yet.
  // Only there may a key go unvisited, and it must then be gone.
  struct Case {
    const char* what;
    Act act;
    bool in_transaction;
    bool deletes_ahead;
  };
  const Case cases[] = {
      {"same size", [](KIV* k, const std::string& key, const std::string&) { put(k, key, "w"); },
       false, false},
      {"longer",
       [](KIV* k, const std::string& key, const std::string&) {
         put(k, key, std::string(300, 'l'));
       },
       false, false},
      {"growing",
       [](KIV* k, const std::string& key, const std::string& value) {
         put(k, key, value + std::string(100, 'g'));
       },
       false, false},
      {"longer, in a transaction",
       [](KIV* k, const std::string& key, const std::string&) {
         put(k, key, std::string(300, 'l'));
       },
       true, false},
      {"adds records",
       [](KIV* k, const std::string& key, const std::string&) { put(k, "new" + key, "n"); }, false,
       false},
      {"replaces the next key",
       [](KIV* k, const std::string& key, const std::string&) {
         // Replaces k(i+1) with a 200-byte value, ahead of its turn if the walk has not reached
         // it. Because of the wrap, k999 replaces k0.
         put(k, next_key(key), std::string(200, 'r'));
       },
       false, false},
      {"replaces the next key twice, in a transaction",
       [](KIV* k, const std::string& key, const std::string&) {
         // Two replacements of the same key in one transaction, the second longer than the first.
         put(k, next_key(key), std::string(200, 'r'));
         put(k, next_key(key), std::string(500, 's'));
       },
       true, false},
      {"deletes the next key",
       [](KIV* k, const std::string& key, const std::string&) {
         kiv_delete(k, datum(next_key(key)));
       },
       false, true},
      {"deletes keys some way ahead",
       [](KIV* k, const std::string& key, const std::string&) {
         int i = std::stoi(key.substr(1));
         // Takes effect only when the tens digit is even: i = 23 gives 2, so k33 is deleted; i =
         // 13 gives 1 and deletes nothing. The highest target is k999, from i = 989.
         if (i / 10 % 2 == 0) kiv_delete(k, datum(join("k", i + 10)));
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(db());
    KIV* k = create(101);
    ASSERT_NE(k, nullptr);
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(put(k, join("k", i), "v"), 0);
    if (c.in_transaction) {
      ASSERT_EQ(kiv_transaction_start(k), 0);
    }
    // The action reaches the callback through the void pointer, because a lambda converted to the
    // library's function-pointer type cannot capture.
    struct Ctx {
      Act act;
      Walk walk;
    } ctx{c.act, {}};
    auto fn = [](KIV* kv, Datum key, Datum value, void* p) {
      auto& x = *static_cast<Ctx*>(p);
      std::string ks = string_of(key);
      std::string vs = string_of(value);
      x.walk.visits[ks]++;
      // The visit is counted before the action runs, so a write to the current key belongs to this
      // visit.
      x.act(kv, ks, vs);
      // An endless walk is stopped here, so that the test fails instead.
      return ++x.walk.calls > 3 * kRecords ? 1 : 0;
    };
    int result = kiv_traverse(k, fn, &ctx);
    if (c.in_transaction) {
      ASSERT_EQ(kiv_transaction_commit(k), 0);
    }
    EXPECT_LE(ctx.walk.calls, 3 * kRecords) << "the walk did not end by itself";
    // The result of kiv_traverse must equal the number of callback calls, even when the callback
    // writes.
    EXPECT_EQ(result, ctx.walk.calls);
    int deleted = 0;
    for (const auto& [key, n] : ctx.walk.visits) {
      EXPECT_EQ(key[0], 'k') << key << ": a record added by the callback was visited";
      EXPECT_EQ(n, 1) << key << " visited " << n << " times";
    }
    // Each unvisited key must be absent and lowers the expected final count. For example, 300 such
    // keys in a deleting case leave 700 records.
    for (int i = 0; i < kRecords; ++i) {
      std::string key = join("k", i);
      if (ctx.walk.visits.count(key)) continue;
      EXPECT_TRUE(c.deletes_ahead) << key << " was never visited";
      EXPECT_EQ(fetch(k, key), std::nullopt) << key << " not visited, yet present";
      deleted++;
    }
    // In "adds records" each of the 1000 visits stores one "new" key, which doubles the final
    // count.
    EXPECT_EQ(kiv_traverse(k, nullptr, nullptr),
              (std::string(c.what) == "adds records" ? 2 : 1) * kRecords - deleted);
    kiv_close(k);
  }
}

TEST_F(Kiv, TransactionsAreInvisibleUntilCommit) {
  // a writes; b is a second read-only handle on the same file and must see only committed state.
  KIV* a = create();
  KIV* b = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(put(a, "base", "1"), 0);

  ASSERT_EQ(kiv_transaction_start(a), 0);
  // A nested start fails with KIV_ERR_NESTING and leaves the first transaction open.
  EXPECT_EQ(kiv_transaction_start(a), -1);
  EXPECT_EQ(kiv_error(a), KIV_ERR_NESTING);
  ASSERT_EQ(put(a, "base", "2"), 0);
  ASSERT_EQ(put(a, "new", "n"), 0);
  ASSERT_EQ(kiv_delete(a, datum("new")), 0);
  ASSERT_EQ(put(a, "new2", "n2"), 0);
  // The transaction sees its own changes, the other handle the old state.
  EXPECT_EQ(fetch(a, "base"), "2");
  EXPECT_EQ(fetch(a, "new"), std::nullopt);
  // a counts base and new2; new was added and deleted inside the transaction and does not count.
  EXPECT_EQ(list(a).result, 2);
  EXPECT_EQ(fetch(b, "base"), "1");
  EXPECT_EQ(fetch(b, "new2"), std::nullopt);
  EXPECT_EQ(list(b).result, 1);
  ASSERT_EQ(kiv_transaction_commit(a), 0);
  EXPECT_EQ(fetch(b, "base"), "2");
  EXPECT_EQ(fetch(b, "new2"), "n2");
  EXPECT_EQ(list(b).result, 2);

  ASSERT_EQ(kiv_transaction_start(a), 0);
  ASSERT_EQ(put(a, "gone", "g"), 0);
  ASSERT_EQ(kiv_delete(a, datum("base")), 0);
  ASSERT_EQ(kiv_transaction_cancel(a), 0);
  EXPECT_EQ(fetch(a, "gone"), std::nullopt);
  EXPECT_EQ(fetch(a, "base"), "2");
  // After the cancel no transaction is open, so a commit fails.
  EXPECT_EQ(kiv_transaction_commit(a), -1);

  // Closing with an open transaction discards it.
  ASSERT_EQ(kiv_transaction_start(a), 0);
  ASSERT_EQ(put(a, "lost", "l"), 0);
  // kiv_close returns 0 even though it drops an open transaction.
  ASSERT_EQ(kiv_close(a), 0);
  EXPECT_EQ(fetch(b, "lost"), std::nullopt);
  Listing l = list(b);
  EXPECT_EQ(l.result, 2);
  kiv_close(b);

  // Nothing of the cancelled or discarded transactions shows in a rescue.
  KIV* r = kiv_open(db().c_str(), 0, KIV_NOLOCK, O_RDONLY, 0);
  std::vector<Record> got = rescue(r);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<Record>{{"base", "2"}, {"new2", "n2"}}));
  kiv_close(r);
}

TEST_F(Kiv, FreeSpaceIsReused) {
  KIV* k = create(101);
  std::string value(300, 'x');
  for (int i = 0; i < 200; ++i) ASSERT_EQ(put(k, join("k", i), value), 0);
  kiv_close(k);
  auto size_after_fill = std::filesystem::file_size(db());
  k = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 200; ++i) {
      // The first byte changes each round, so each put is a real replacement with a new value of
      // the same size.
      value[0] = static_cast<char>('a' + round);
      ASSERT_EQ(put(k, join("k", i), value), 0);
    }
    for (int i = 0; i < 200; i += 2) ASSERT_EQ(kiv_delete(k, datum(join("k", i))), 0);
    // Deleting and then restoring the even keys frees blocks of the same size for later stores to
    // take.
    for (int i = 0; i < 200; i += 2) ASSERT_EQ(put(k, join("k", i), value), 0);
  }
  EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), 200);
  kiv_close(k);
  // Each round replaces every record; without reuse the file would grow by
  // about 20 times the first fill. Blocks given up by stores outside a
  // transaction wait (pending) until the next durable commit, which comes
  // once they pass 128 KiB (or a quarter of the data).
  EXPECT_LE(std::filesystem::file_size(db()), size_after_fill + 2 * 200 * 352 + 2 * (128 << 10));
}

// Records larger than the gathered appends are written straight from the
// caller's value: appended, into a reused free block, in a transaction that
// commits and in one that is cancelled, and beside small records.
TEST_F(Kiv, LargeRecordsAreStoredWhole) {
  // (5 << 20) + 123 is 5,243,003 bytes, an uneven size just over 5 MiB.
  const size_t big = (5 << 20) + 123;
  auto value_of = [&](char c) {
    std::string v(big, c);
    // Every 4099th byte holds its index divided by 4099, cut to a char; byte 8198 holds 2, for
    // example. A shifted or partial copy therefore does not compare equal.
    for (size_t i = 0; i < v.size(); i += 4099) v[i] = static_cast<char>(i / 4099);
    return v;
  };
  KIV* k = create(11);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(put(k, "small0", "s"), 0);
  ASSERT_EQ(put(k, "big", value_of('a')), 0);  // appended
  ASSERT_EQ(put(k, "small1", "t"), 0);
  // Deleting big frees its block before the next large store.
  ASSERT_EQ(kiv_delete(k, datum("big")), 0);
  ASSERT_EQ(put(k, "again", value_of('b')), 0);  // into the block "big" left
  ASSERT_EQ(kiv_transaction_start(k), 0);
  ASSERT_EQ(put(k, "tx", value_of('c')), 0);
  ASSERT_EQ(put(k, "small2", "u"), 0);
  ASSERT_EQ(kiv_transaction_commit(k), 0);
  ASSERT_EQ(kiv_transaction_start(k), 0);
  // The cancelled large record must not show up in the records read back below.
  ASSERT_EQ(put(k, "cancelled", value_of('d')), 0);
  ASSERT_EQ(kiv_transaction_cancel(k), 0);
  kiv_close(k);

  // read_records gives no value when the file fails its checks. Otherwise the map it returns must
  // equal the expected five records exactly.
  auto records = harness::read_records<harness::record_map>(db().c_str());
  ASSERT_TRUE(records.has_value()) << "the file fails its checks";
  const harness::record_map expected = {{"small0", "s"},
                                        {"small1", "t"},
                                        {"again", value_of('b')},
                                        {"tx", value_of('c')},
                                        {"small2", "u"}};
  EXPECT_TRUE(*records == expected);
  // The reused block: the file did not grow by a second large record.
  EXPECT_LT(std::filesystem::file_size(db()), 4 * big);
}

TEST_F(Kiv, LockAllAndWritesUnderReadLock) {
  KIV* k = create();
  // Under its own kiv_lockall a handle may still write. A second unlock fails because nothing is
  // held.
  ASSERT_EQ(kiv_lockall(k), 0);
  ASSERT_EQ(put(k, "a", "1"), 0);
  ASSERT_EQ(kiv_unlockall(k), 0);
  EXPECT_EQ(kiv_unlockall(k), -1);

  ASSERT_EQ(kiv_lockall_read(k), 0);
  EXPECT_EQ(fetch(k, "a"), "1");
  EXPECT_EQ(list(k, true).result, 1);
  // Writing under one's own read lock could deadlock against a writer that
  // waits for it: refused.
  EXPECT_EQ(put(k, "b", "2"), -1);
  EXPECT_EQ(kiv_error(k), KIV_ERR_LOCK);
  ASSERT_EQ(kiv_unlockall_read(k), 0);
  // Once the read lock is released, the same store succeeds.
  EXPECT_EQ(put(k, "b", "2"), 0);
  kiv_close(k);
}

TEST_F(Kiv, CustomHashFunctionIsChecked) {
  // A small multiplicative hash over the key bytes. A file created with it opens only for a handle
  // given the same function; the plain kiv_open below fails with EINVAL.
  auto h = [](const Datum* key) -> unsigned {
    unsigned x = 7;
    for (uint64_t i = 0; i < key->length; ++i) x = x * 31 + key->bytes[i];
    return x;
  };
  KIV* k = kiv_open_ex(db().c_str(), 13, 0, O_RDWR | O_CREAT, 0600, nullptr, h);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(put(k, "a", "1"), 0);
  kiv_close(k);
  errno = 0;
  EXPECT_EQ(kiv_open(db().c_str(), 0, 0, O_RDONLY, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  k = kiv_open_ex(db().c_str(), 0, 0, O_RDONLY, 0, nullptr, h);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(fetch(k, "a"), "1");
  kiv_close(k);
}

}  // namespace
