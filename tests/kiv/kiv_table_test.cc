// The bucket table grows with the records: read back by the documented
// layout, the chains stay short at any size, every record stays reachable,
// and a growth that is cancelled or cut short by kill -9 leaves nothing
// behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>

#include "format.h"
#include "harness.h"
#include "kivtest.h"

using namespace kivtest;

namespace {

// The chains of a database file, read by the documented layout.
struct Table {
  uint64_t hash_size = 0, buckets = 0, records = 0;
  std::vector<uint64_t> lengths;  // one per bucket
};

Table read_table(const std::string& db) {
  using namespace kiv;
  std::string bytes = harness::read_file(db);
  auto word = [&](uint64_t off) {
    EXPECT_LE(off + 8, bytes.size());
    return off + 8 <= bytes.size() ? load64(reinterpret_cast<const uint8_t*>(bytes.data()) + off)
                                   : 0;
  };
  Table t;
  t.hash_size = load32(reinterpret_cast<const uint8_t*>(bytes.data()) + kOffHashSize);
  t.buckets = word(kOffBuckets);
  t.records = word(kOffCount);
  for (uint64_t i = 0; i < t.buckets; ++i) {
    uint64_t at = kHeaderPage + 8 * i;
    if (i >= t.hash_size) {
      unsigned s = static_cast<unsigned>(std::bit_width(i / t.hash_size));
      uint64_t first = t.hash_size << (s - 1);
      uint64_t seg = word(kOffSegments + 8 * (s - 1));
      EXPECT_EQ(static_cast<uint32_t>(word(seg)), kTableMagic) << "segment " << s;
      at = seg + kRecordHeader + 8 * (i - first);
    }
    uint64_t n = 0;
    for (uint64_t off = word(at); off != 0 && n <= t.records; off = word(off + 8)) n++;
    t.lengths.push_back(n);
  }
  return t;
}

class KivTable : public harness::TempDirTest {
 protected:
  std::string db() const { return path("grows.kiv").string(); }
  void expect_all(KIV* k, int n, const std::string& tag = "") {
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(fetch(k, join("key", i)), join("value", i, tag)) << "key " << i;
  }
};

// Single stores, a transaction and the default hash size: the table keeps
// pace with the records, and a hash size given at creation stays the floor.
TEST_F(KivTable, GrowsWithTheRecords) {
  struct Case {
    int hash_size, records;
    bool transaction;
  } cases[] = {{1, 5000, false}, {1, 30000, true}, {0, 25000, false}, {4096, 3000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(join("hash size ", c.hash_size, ", records ", c.records));
    std::filesystem::remove(db());
    KIV* k = kiv_open(db().c_str(), c.hash_size, 0, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(k, nullptr);
    if (c.transaction) {
      ASSERT_EQ(kiv_transaction_start(k), 0);
    }
    for (int i = 0; i < c.records; ++i) ASSERT_EQ(put(k, join("key", i), join("value", i)), 0);
    if (c.transaction) {
      ASSERT_EQ(kiv_transaction_commit(k), 0);
    }
    int floor = c.hash_size ? c.hash_size : KIV_DEFAULT_HASH_SIZE;
    EXPECT_EQ(kiv_hash_size(k), floor);
    ASSERT_EQ(kiv_traverse(k, nullptr, nullptr), c.records);
    kiv_close(k);

    Table t = read_table(db());
    EXPECT_EQ(t.hash_size, static_cast<uint64_t>(floor));
    EXPECT_EQ(t.buckets, static_cast<uint64_t>(std::max(floor, c.records)));
    uint64_t total = 0, longest = 0;
    for (uint64_t n : t.lengths) {
      total += n;
      longest = std::max(longest, n);
    }
    EXPECT_EQ(total, static_cast<uint64_t>(c.records));
    EXPECT_LE(longest, 12u) << "chains stay short";

    k = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
    expect_all(k, c.records);
    kiv_close(k);
  }
}

// A transaction that loads far past the table, after deleting and replacing
// records of the committed file (whose links it then changes only in its
// batch): every key reads right inside it, while its lookups walk chains
// the table has not caught up with, and after its commit, which splits the
// buckets the records outran; the chains then stay short and sound.
TEST_F(KivTable, TransactionOutrunsTheTable) {
  KIV* k = kiv_open(db().c_str(), 1, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(put(k, join("key", i), join("value", i)), 0);
  ASSERT_EQ(kiv_transaction_start(k), 0);
  for (int i = 0; i < 600; i += 3) ASSERT_EQ(kiv_delete(k, datum(join("key", i))), 0);
  for (int i = 1; i < 600; i += 3) ASSERT_EQ(put(k, join("key", i), join("value", i, "b")), 0);
  const int total = 20000;
  auto expected = [](int i) -> std::optional<std::string> {
    if (i >= 600) return join("value", i);
    if (i % 3 == 0) return std::nullopt;
    return i % 3 == 1 ? join("value", i, "b") : join("value", i);
  };
  for (int i = 600; i < total; ++i) {
    ASSERT_EQ(put(k, join("key", i), join("value", i)), 0);
    if (i % 1000 == 0) {
      // A new key again, and a key of each kind read back, mid-load.
      EXPECT_EQ(kiv_store(k, datum(join("key", i)), datum("x"), KIV_INSERT), -1);
      for (int j : {0, 1, 2, i / 2, i})
        ASSERT_EQ(fetch(k, join("key", j)), expected(j)) << "key " << j << " after " << i;
    }
  }
  for (int i = 0; i < total; ++i) ASSERT_EQ(fetch(k, join("key", i)), expected(i)) << "key " << i;
  ASSERT_EQ(kiv_transaction_commit(k), 0) << kiv_errorstr(k);
  const int live = total - 200;
  ASSERT_EQ(kiv_traverse(k, nullptr, nullptr), live);
  kiv_close(k);

  Table t = read_table(db());
  EXPECT_EQ(t.records, static_cast<uint64_t>(live));
  EXPECT_EQ(t.buckets, static_cast<uint64_t>(live));
  uint64_t chained = 0, longest = 0;
  for (uint64_t n : t.lengths) {
    chained += n;
    longest = std::max(longest, n);
  }
  EXPECT_EQ(chained, static_cast<uint64_t>(live));
  EXPECT_LE(longest, 12u) << "chains stay short";
  k = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
  ASSERT_NE(k, nullptr);
  for (int i = 0; i < total; ++i) ASSERT_EQ(fetch(k, join("key", i)), expected(i)) << "key " << i;
  kiv_close(k);
}

// Deletes do not shrink the table; records stored again after them land in
// the grown table, and replacing values does not grow it.
TEST_F(KivTable, DeletesAndReplacesKeepTheTableSound) {
  KIV* k = kiv_open(db().c_str(), 1, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(put(k, join("key", i), join("value", i)), 0);
  for (int i = 0; i < 2000; i += 2) ASSERT_EQ(kiv_delete(k, datum(join("key", i))), 0);
  for (int i = 1; i < 2000; i += 2) ASSERT_EQ(put(k, join("key", i), join("value", i, "b")), 0);
  ASSERT_EQ(kiv_traverse(k, nullptr, nullptr), 1000);
  kiv_close(k);
  EXPECT_EQ(read_table(db()).buckets, 2000u);
  k = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
  for (int i = 0; i < 2000; i += 2) ASSERT_EQ(put(k, join("key", i), join("value", i, "b")), 0);
  expect_all(k, 2000, "b");
  ASSERT_EQ(kiv_traverse(k, nullptr, nullptr), 2000);
  kiv_close(k);
  EXPECT_EQ(read_table(db()).buckets, 2000u);
}

// A cancelled transaction that grew the table by several segments leaves
// the file as it was before it, byte for byte up to the end of data.
TEST_F(KivTable, CancelledGrowthLeavesNoTrace) {
  KIV* k = kiv_open(db().c_str(), 1, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(put(k, join("key", i), join("value", i)), 0);
  std::string before = harness::read_file(db());
  ASSERT_EQ(kiv_transaction_start(k), 0);
  for (int i = 100; i < 5000; ++i) ASSERT_EQ(put(k, join("key", i), join("value", i)), 0);
  ASSERT_EQ(kiv_delete(k, datum("key7")), 0);
  ASSERT_EQ(kiv_transaction_cancel(k), 0);
  expect_all(k, 100);
  EXPECT_EQ(fetch(k, "key100"), std::nullopt);
  ASSERT_EQ(kiv_traverse(k, nullptr, nullptr), 100);
  kiv_close(k);
  std::string after = harness::read_file(db());
  uint64_t end = kiv::load64(reinterpret_cast<const uint8_t*>(before.data()) + kiv::kOffDataEnd);
  EXPECT_EQ(after.substr(0, end), before.substr(0, end));
  EXPECT_EQ(read_table(db()).buckets, 100u);
}

// kill -9 of a writer whose every store grows the table: each time the file
// opens, traverses cleanly and holds the acknowledged stores.
TEST_F(KivTable, KilledWhileGrowing) {
  KIV* k = kiv_open(db().c_str(), 1, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  kiv_close(k);
  int acked = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(join("round ", round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      KIV* w = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
      if (!w) _exit(1);
      for (int i = acked;; ++i) {
        if (put(w, join("key", i), join("value", i)) != 0) _exit(2);
        if (write(fds[1], &i, sizeof i) != sizeof i) _exit(3);
      }
    }
    close(fds[1]);
    usleep(20000 + 15000 * round);
    kill(child, SIGKILL);
    int i;
    while (read(fds[0], &i, sizeof i) == sizeof i) acked = i + 1;
    close(fds[0]);
    int st;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the writer failed by itself, status " << WEXITSTATUS(st);

    k = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
    ASSERT_NE(k, nullptr);
    int n = kiv_traverse(k, nullptr, nullptr);
    ASSERT_TRUE(n == acked || n == acked + 1) << n << " records after " << acked << " stores";
    expect_all(k, acked);
    acked = n;
    kiv_close(k);
  }
  EXPECT_GT(acked, 100) << "the writer got going";
}

}  // namespace
