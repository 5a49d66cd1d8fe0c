// Damaged files: the traversal and fetches report damage instead of looping
// or handing on bad bytes, and the rescue recovers every intact live record
// and nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "crc32c.h"
#include "format.h"
#include "harness.h"
#include "kivtest.h"

using namespace kivtest;

namespace {

constexpr int kHash = 31;

// The blocks of a file's bytes, read by the documented layout: they tile
// the data area up to the end of data (the file may hold room for appends
// past it).
void blocks_of(const std::string& file, std::vector<std::pair<uint64_t, kiv::RecordHeader>>& out) {
  using namespace kiv;
  const auto* f = reinterpret_cast<const uint8_t*>(file.data());
  uint64_t end = load64(f + kOffDataEnd);
  ASSERT_LE(end, file.size());
  for (uint64_t off = data_start(kHash); off < end;) {
    RecordHeader r = decode_record_header(f + off);
    ASSERT_GE(r.size, kMinBlock);
    out.emplace_back(off, r);
    off += r.size;
  }
}

struct Span {
  uint64_t begin, end;  // bytes of a live record, header to last value byte
  std::string key;
};

class KivDamage : public harness::TempDirTest {
 protected:
  std::string db() const { return path("damaged.kiv").string(); }

  // 300 records, 50 of them replaced and 50 deleted, so that the file holds
  // free blocks with old versions in them.
  void SetUp() override {
    harness::TempDirTest::SetUp();
    KIV* k = kiv_open(db().c_str(), kHash, 0, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(k, nullptr);
    for (int i = 0; i < 300; ++i) {
      std::string key = "key" + std::to_string(i);
      live_[key] = std::string(static_cast<size_t>(i % 90), static_cast<char>('a' + i % 26));
      ASSERT_EQ(put(k, key, live_[key]), 0);
    }
    for (int i = 0; i < 100; i += 2) {
      std::string key = "key" + std::to_string(i);
      ASSERT_EQ(put(k, key, "old" + std::to_string(i)), 0);
      ASSERT_EQ(put(k, key, "new" + std::to_string(i)), 0);
      live_[key] = "new" + std::to_string(i);
      std::string gone = "key" + std::to_string(i + 1);
      ASSERT_EQ(kiv_delete(k, datum(gone)), 0);
      live_.erase(gone);
    }
    ASSERT_EQ(kiv_close(k), 0);
    clean_ = harness::read_file(db());
    // Where each live record lies.
    using namespace kiv;
    std::vector<std::pair<uint64_t, RecordHeader>> blocks;
    ASSERT_NO_FATAL_FAILURE(blocks_of(clean_, blocks));
    for (const auto& [off, r] : blocks)
      if (r.magic == kLiveMagic)
        spans_.push_back({off, off + kRecordHeader + r.key_len + r.value_len,
                          clean_.substr(off + kRecordHeader, r.key_len)});
    ASSERT_EQ(spans_.size(), live_.size());
  }

  KIV* open_damaged() {
    log_lines().clear();
    return kiv_open_ex(db().c_str(), 0, KIV_NOLOCK, O_RDONLY, 0, logging(), nullptr);
  }

  // The rescue hands on only live records with their right values, each key
  // once, and every record none of whose bytes lie in `touched`.
  void expect_rescue(const std::vector<uint64_t>& touched, uint64_t cut = UINT64_MAX) {
    KIV* k = open_damaged();
    ASSERT_NE(k, nullptr);
    int result = -1;
    std::vector<Record> got = rescue(k, &result);
    kiv_close(k);
    EXPECT_EQ(result, 0);
    std::set<std::string> keys;
    for (const Record& r : got) {
      EXPECT_TRUE(keys.insert(r.key).second) << "key twice: " << r.key;
      auto it = live_.find(r.key);
      ASSERT_NE(it, live_.end()) << "not a live key: " << r.key;
      EXPECT_EQ(r.value, it->second) << r.key;
    }
    for (const Span& s : spans_) {
      bool hit = s.end > cut || std::any_of(touched.begin(), touched.end(),
                                            [&](uint64_t t) { return t >= s.begin && t < s.end; });
      if (!hit) {
        EXPECT_TRUE(keys.count(s.key)) << "intact record lost: " << s.key;
      }
    }
  }

  void expect_traversal_fails() {
    KIV* k = open_damaged();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), -1);
    EXPECT_EQ(kiv_error(k), KIV_ERR_CORRUPT);
    EXPECT_FALSE(log_lines().empty());
    kiv_close(k);
  }

  std::map<std::string, std::string> live_;
  std::vector<Span> spans_;
  std::string clean_;
};

TEST_F(KivDamage, CleanFileRescuesExactlyTheLiveRecords) {
  expect_rescue({});
  KIV* k = open_damaged();
  EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), static_cast<int>(live_.size()));
  kiv_close(k);
}

TEST_F(KivDamage, BucketTableZeroed) {
  std::string bytes = clean_;
  std::fill(bytes.begin() + kiv::kHeaderPage, bytes.begin() + kiv::kHeaderPage + 8 * kHash, '\0');
  harness::write_file(db(), bytes);
  expect_traversal_fails();
  expect_rescue({});
}

TEST_F(KivDamage, TailCutOff) {
  uint64_t cut = spans_[spans_.size() / 2].begin + 20;
  harness::write_file(db(), clean_.substr(0, cut));
  expect_traversal_fails();
  expect_rescue({}, cut);
}

TEST_F(KivDamage, RandomBytesPastTheHeader) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::string bytes = clean_;
    std::vector<uint64_t> touched;
    for (int i = 0; i < 40; ++i) {
      uint64_t at = kiv::kHeaderBytes + rng() % (bytes.size() - kiv::kHeaderBytes);
      char b = static_cast<char>(rng());
      if (bytes[at] == b) continue;
      bytes[at] = b;
      touched.push_back(at);
    }
    harness::write_file(db(), bytes);
    expect_rescue(touched);
    // Whatever the damage, reading never crashes and never returns a wrong
    // value: it finds the right one, nothing, or reports damage.
    KIV* k = open_damaged();
    ASSERT_NE(k, nullptr);
    for (const auto& [key, value] : live_) {
      auto v = fetch(k, key);
      if (v) {
        EXPECT_EQ(*v, value);
      }
    }
    kiv_traverse(k, nullptr, nullptr);
    kiv_close(k);
  }
}

TEST_F(KivDamage, DamagedValueIsReportedNotReturned) {
  const Span& s = spans_[10];
  std::string bytes = clean_;
  bytes[s.end - 1] ^= 0x40;
  harness::write_file(db(), bytes);
  expect_traversal_fails();
  KIV* k = open_damaged();
  log_lines().clear();
  EXPECT_EQ(fetch(k, s.key), std::nullopt);
  EXPECT_EQ(kiv_error(k), KIV_ERR_CORRUPT);
  EXPECT_EQ(log_lines().size(), 1u);
  kiv_close(k);
  expect_rescue({s.end - 1});
}

TEST_F(KivDamage, LoopInAChainIsDetected) {
  std::filesystem::remove(db());
  KIV* k = kiv_open(db().c_str(), 1, 0, O_RDWR | O_CREAT, 0600);
  for (const char* key : {"a", "b", "c"}) ASSERT_EQ(put(k, key, "v"), 0);
  kiv_close(k);
  std::string bytes = harness::read_file(db());
  using namespace kiv;
  auto word = [&](uint64_t off) { return load64(reinterpret_cast<uint8_t*>(bytes.data()) + off); };
  uint64_t head = word(kHeaderPage), last = head;
  while (word(last + 8) != 0) last = word(last + 8);
  store64(reinterpret_cast<uint8_t*>(bytes.data()) + last + 8, head);
  harness::write_file(db(), bytes);

  k = open_damaged();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(fetch(k, "missing"), std::nullopt);
  EXPECT_EQ(kiv_error(k), KIV_ERR_CORRUPT);
  EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), -1);
  kiv_close(k);
}

// Every single bit flipped in a link (a bucket word in use, or a live
// record's next word) is damage that the traversal reports: a record then
// no longer hangs in the chain of its bucket, or a chain reaches something
// else. Counting the records and the chain ends alone misses many.
TEST_F(KivDamage, EveryFlippedBitOfALinkIsReported) {
  using namespace kiv;
  auto word = [&](uint64_t off) {
    return load64(reinterpret_cast<const uint8_t*>(clean_.data()) + off);
  };
  std::vector<uint64_t> links;
  const uint64_t buckets = word(kOffBuckets);
  for (uint64_t i = 0; i < buckets; ++i) {
    if (i < kHash) {
      links.push_back(kHeaderPage + 8 * i);
      continue;
    }
    unsigned seg = static_cast<unsigned>(std::bit_width(i / kHash));
    uint64_t first = uint64_t{kHash} << (seg - 1);
    links.push_back(word(kOffSegments + 8 * (seg - 1)) + kRecordHeader + 8 * (i - first));
  }
  for (const Span& sp : spans_) links.push_back(sp.begin + 8);
  ASSERT_GT(buckets, uint64_t{kHash}) << "the table should have grown";

  int fd = open(db().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  KIV* k = open_damaged();
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(kiv_traverse(k, nullptr, nullptr), static_cast<int>(live_.size()));
  int missed = 0;
  for (uint64_t at : links) {
    for (int bit = 0; bit < 64; ++bit) {
      uint64_t flipped = word(at) ^ (uint64_t{1} << bit);
      ASSERT_EQ(pwrite(fd, &flipped, 8, static_cast<off_t>(at)), 8);
      if (kiv_traverse(k, nullptr, nullptr) != -1 || kiv_error(k) != KIV_ERR_CORRUPT) {
        if (missed++ < 5) ADD_FAILURE() << "bit " << bit << " of the word at " << at << " passed";
      }
      uint64_t back = word(at);
      ASSERT_EQ(pwrite(fd, &back, 8, static_cast<off_t>(at)), 8);
    }
  }
  EXPECT_EQ(missed, 0) << "of " << 64 * links.size() << " flips";
  EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), static_cast<int>(live_.size()));
  kiv_close(k);
  close(fd);
}

// A lost delete can leave two live records of one key, both in their
// chain, with a record count to match: the traversal reports it, in a small
// file and in one large enough for the hashes to be compared in bins.
TEST_F(KivDamage, KeyStoredTwiceIsReported) {
  for (int others : {1, 6000}) {
    SCOPED_TRACE(std::to_string(others) + " other records");
    std::filesystem::remove(db());
    KIV* k = kiv_open(db().c_str(), 1, 0, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(put(k, "a", "old"), 0);
    kiv_transaction_start(k);
    for (int i = 0; i < others; ++i) ASSERT_EQ(put(k, join("b", i), "v"), 0);
    ASSERT_EQ(kiv_transaction_commit(k), 0);
    ASSERT_EQ(put(k, "a", "new"), 0);  // the old version's block is set aside
    kiv_close(k);
    std::string bytes = harness::read_file(db());
    using namespace kiv;
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    uint64_t old_at = 0, new_at = 0;
    for (uint64_t off = data_start(1); off < load64(p + kOffDataEnd);
         off += decode_record_header(p + off).size) {
      RecordHeader r = decode_record_header(p + off);
      if (r.key_len != 1 || p[off + kRecordHeader] != 'a') continue;
      (r.magic == kLiveMagic ? new_at : old_at) = off;
    }
    ASSERT_NE(old_at, 0u);
    ASSERT_NE(new_at, 0u);
    // The old version made live again, linked after the new one.
    RecordHeader old_rec = decode_record_header(p + old_at),
                 new_rec = decode_record_header(p + new_at);
    old_rec.magic = kLiveMagic;
    old_rec.crc = record_crc(p + old_at, p + old_at + kRecordHeader, 1,
                             p + old_at + kRecordHeader + 1, old_rec.value_len);
    old_rec.next = new_rec.next;
    new_rec.next = old_at;
    encode_record_header(old_rec, p + old_at);
    encode_record_header(new_rec, p + new_at);
    store64(p + kOffCount, load64(p + kOffCount) + 1);
    harness::write_file(db(), bytes);

    k = open_damaged();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), -1);
    EXPECT_EQ(kiv_error(k), KIV_ERR_CORRUPT);
    EXPECT_NE(std::string(kiv_errorstr(k)).find("key stored twice"), std::string::npos)
        << kiv_errorstr(k);
    kiv_close(k);
  }
}

// Two link words changed together can leave every record reached by
// exactly one link, from a record of its own bucket, with the record count
// right, and yet some records in a loop that no bucket word reaches. The
// traversal finds them, and names one.
TEST(KivLinks, LoopNoBucketReachesIsReported) {
  harness::TempDir dir;
  std::string db = (dir / "loop.kiv").string();
  // One hash for every key: the records share one chain, last stored first.
  kiv_hash_func same = [](const Datum*) -> unsigned { return 7; };
  KIV* k = kiv_open_ex(db.c_str(), 1, 0, O_RDWR | O_CREAT, 0600, nullptr, same);
  ASSERT_NE(k, nullptr);
  for (const char* key : {"c", "b", "a"}) ASSERT_EQ(put(k, key, "v"), 0);
  kiv_close(k);
  const std::string clean = harness::read_file(db);
  using namespace kiv;
  auto word = [&](const std::string& f, uint64_t off) {
    return load64(reinterpret_cast<const uint8_t*>(f.data()) + off);
  };
  // The bucket word that holds the chain, and its three records.
  uint64_t head_at = 0;
  for (uint64_t i = 0; i < word(clean, kOffBuckets) && !head_at; ++i) {
    uint64_t at = i == 0 ? kHeaderPage : 0;
    if (i > 0) {
      unsigned seg = static_cast<unsigned>(std::bit_width(i));
      at = word(clean, kOffSegments + 8 * (seg - 1)) + kRecordHeader + 8 * (i - (1u << (seg - 1)));
    }
    if (word(clean, at) != 0) head_at = at;
  }
  ASSERT_NE(head_at, 0u);
  const uint64_t a = word(clean, head_at), b = word(clean, a + 8), c = word(clean, b + 8);
  ASSERT_NE(c, 0u);
  ASSERT_EQ(word(clean, c + 8), 0u);

  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> words;  // offset, new value
  };
  const Case cases[] = {
      {"a chain a, loop b c", {{a + 8, 0}, {c + 8, b}}},
      {"a chain a b, loop c c", {{b + 8, 0}, {c + 8, c}}},
      {"a chain b c, loop a a", {{head_at, b}, {a + 8, a}}},
      // Two links of the loop lead to higher offsets (a was stored last).
      {"no chain, loop a c b", {{head_at, 0}, {a + 8, c}, {c + 8, b}, {b + 8, a}}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    std::string bytes = clean;
    for (auto [off, value] : t.words)
      store64(reinterpret_cast<uint8_t*>(bytes.data()) + off, value);
    harness::write_file(db, bytes);
    log_lines().clear();
    k = kiv_open_ex(db.c_str(), 0, KIV_NOLOCK, O_RDONLY, 0, logging(), same);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), -1);
    EXPECT_EQ(kiv_error(k), KIV_ERR_CORRUPT);
    EXPECT_NE(std::string(kiv_errorstr(k)).find("not reached"), std::string::npos)
        << kiv_errorstr(k);
    kiv_close(k);
  }
  harness::write_file(db, clean);
  k = kiv_open_ex(db.c_str(), 0, KIV_NOLOCK, O_RDONLY, 0, nullptr, same);
  EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), 3);
  kiv_close(k);
}

// A file of another format version (its header intact) is refused, and the
// message says which version it is and what to do.
TEST(KivVersion, AnotherVersionIsRefusedByName) {
  // 4: the last one whose stores outside transactions could break chains
  // at a power cut.
  for (uint32_t version : {2u, 4u}) {
    SCOPED_TRACE(version);
    harness::TempDir dir;
    std::string db = (dir / "old.kiv").string();
    KIV* k = kiv_open(db.c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(put(k, "a", "1"), 0);
    kiv_close(k);
    using namespace kiv;
    std::string bytes = harness::read_file(db);
    auto* f = reinterpret_cast<uint8_t*>(bytes.data());
    store32(f + kOffVersion, version);
    store32(f + kOffHeaderCrc, crc32c(0, f, kOffHeaderCrc));
    harness::write_file(db, bytes);
    for (int flags : {O_RDONLY, O_RDWR}) {
      log_lines().clear();
      errno = 0;
      EXPECT_EQ(kiv_open_ex(db.c_str(), 0, 0, flags, 0, logging(), nullptr), nullptr);
      EXPECT_EQ(errno, EINVAL);
      ASSERT_EQ(log_lines().size(), 1u);
      EXPECT_NE(log_lines()[0].find(join("format version ", version, " not supported")),
                std::string::npos)
          << log_lines()[0];
    }
    EXPECT_EQ(harness::read_file(db), bytes) << "a refused file stays untouched";
  }
}

// A writer that died after its commit point left a valid journal slot whose
// patches never reached the file: readers must see the commit, the next
// writer must finish it. The commit here deletes "a", the head of its chain.
TEST(KivJournal, CommitOfADeadWriterIsFinished) {
  harness::TempDir dir;
  std::string db = (dir / "j.kiv").string();
  KIV* k = kiv_open(db.c_str(), 1, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(put(k, "b", "2"), 0);
  ASSERT_EQ(put(k, "a", "1"), 0);
  kiv_close(k);

  using namespace kiv;
  std::string bytes = harness::read_file(db);
  auto* f = reinterpret_cast<uint8_t*>(bytes.data());
  uint64_t a = load64(f + kHeaderPage);
  uint64_t entries[][2] = {
      {kOffCount, 1}, {kHeaderPage, decode_record_header(f + a).next}, {a, kFreeWord}};
  uint8_t* slot = f + kOffSlot;
  store32(slot, kSlotMagic);
  store64(slot + 8, kOffInlineJournal);
  store64(slot + 16, 3);
  for (int i = 0; i < 3; ++i) {
    store64(f + kOffInlineJournal + 16 * i, entries[i][0]);
    store64(f + kOffInlineJournal + 16 * i + 8, entries[i][1]);
  }
  store32(slot + 4, crc32c(crc32c(0, slot + 8, 16), f + kOffInlineJournal, 48));
  harness::write_file(db, bytes);

  KIV* r = kiv_open(db.c_str(), 0, 0, O_RDONLY, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(fetch(r, "a"), std::nullopt);
  EXPECT_EQ(fetch(r, "b"), "2");
  EXPECT_EQ(list(r).result, 1);
  std::vector<Record> got = rescue(r);
  EXPECT_EQ(got, (std::vector<Record>{{"b", "2"}}));
  EXPECT_EQ(harness::read_file(db), bytes) << "a reader must not write";
  kiv_close(r);

  log_lines().clear();
  KIV* w = kiv_open_ex(db.c_str(), 0, 0, O_RDWR, 0, logging(), nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(fetch(w, "a"), std::nullopt);  // read as a reader first
  ASSERT_EQ(put(w, "c", "3"), 0);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_NE(log_lines()[0].find("completed a commit"), std::string::npos);
  Listing l = list(w);
  EXPECT_EQ(l.result, 2);
  EXPECT_EQ(fetch(w, "a"), std::nullopt);
  kiv_close(w);
  EXPECT_EQ(load32(reinterpret_cast<const uint8_t*>(harness::read_file(db).data()) + kOffSlot), 0u);
}

// Records past the end of data that no commit made (a writer died before
// its commit point) carry the sequence number the next commit takes: a
// writer that finds one wipes it, and flushes, before it commits. Else the
// rebuild after a restart met that number twice, and dropped the commit.
TEST_F(KivDamage, RecordLeftPastTheEndOfDataNeverTakesACommitsPlace) {
  std::filesystem::remove(db());
  KIV* k = kiv_open(db().c_str(), 4, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  // A free block of the class of the stores below, for the next one to reuse.
  ASSERT_EQ(kiv_transaction_start(k), 0);
  ASSERT_EQ(put(k, "gone", "12345"), 0);
  ASSERT_EQ(put(k, "base", "b"), 0);
  ASSERT_EQ(kiv_transaction_commit(k), 0);
  ASSERT_EQ(kiv_transaction_start(k), 0);
  ASSERT_EQ(kiv_delete(k, datum("gone")), 0);
  ASSERT_EQ(kiv_transaction_commit(k), 0);
  const std::string first(30, '1');  // another size class
  ASSERT_EQ(put(k, "first", first), 0);
  kiv_close(k);
  // What a writer that died while storing "ghost" left: its record, whole,
  // at the end of data, with the next sequence number.
  using namespace kiv;
  std::string bytes = harness::read_file(db());
  auto* f = reinterpret_cast<uint8_t*>(bytes.data());
  const uint64_t end = load64(f + kOffDataEnd), seq = load64(f + kOffSeq);
  uint8_t rec[64] = {};
  RecordHeader r;
  r.magic = kLiveMagic;
  r.key_len = 5;
  r.value_len = 5;
  r.size = class_size(kRecordHeader + 10);
  Datum key{reinterpret_cast<unsigned char*>(const_cast<char*>("ghost")), 5};
  r.hash = default_hash(&key);
  r.seq = seq + 1;
  encode_record_header(r, rec);
  std::memcpy(rec + kRecordHeader, "ghost99999", 10);
  store32(rec + 4, record_crc(rec, rec + kRecordHeader, 5, rec + kRecordHeader + 5, 5));
  ASSERT_LE(end + sizeof rec, bytes.size());
  std::memcpy(f + end, rec, sizeof rec);
  harness::write_file(db(), bytes);

  k = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(put(k, "second", "22222"), 0);  // into the free block
  kiv_close(k);
  // A restart: everything reached the disk, in another boot.
  bytes = harness::read_file(db());
  f = reinterpret_cast<uint8_t*>(bytes.data());
  for (size_t i = 0; i < 16; ++i) f[kOffBootId + i] = static_cast<uint8_t>(0xb0 + i);
  harness::write_file(db(), bytes);
  KIV* w = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
  ASSERT_NE(w, nullptr);
  Listing l = list(w);
  std::vector<Record> want = {{"base", "b"}, {"first", first}, {"second", "22222"}};
  std::sort(l.records.begin(), l.records.end());
  EXPECT_EQ(l.records, want);
  kiv_close(w);
}

// A file of a few MiB, values of many sizes and a few records
// larger than the traversal reads at a time: a pass over it reads the data
// area in many pieces, and records straddle where one piece ends.
class KivLargeFile : public harness::TempDirTest {
 protected:
  std::string db() const { return path("large.kiv").string(); }

  void SetUp() override {
    harness::TempDirTest::SetUp();
    KIV* k = kiv_open(db().c_str(), kHash, 0, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(kiv_transaction_start(k), 0);
    for (int i = 0; i < 4000; ++i) {
      std::string key = join("key", i);
      size_t len = i % 500 == 250 ? size_t{300} << 10 : static_cast<size_t>(i * 37 % 400);
      live_[key] = std::string(len, static_cast<char>('a' + i % 26));
      ASSERT_EQ(put(k, key, live_[key]), 0);
    }
    // Free blocks among the records.
    for (int i = 0; i < 4000; i += 7) {
      ASSERT_EQ(kiv_delete(k, datum(join("key", i))), 0);
      live_.erase(join("key", i));
    }
    ASSERT_EQ(kiv_transaction_commit(k), 0);
    ASSERT_EQ(kiv_close(k), 0);
    clean_ = harness::read_file(db());
    using namespace kiv;
    std::vector<std::pair<uint64_t, RecordHeader>> blocks;
    ASSERT_NO_FATAL_FAILURE(blocks_of(clean_, blocks));
    for (const auto& [off, r] : blocks)
      blocks_.push_back({off,
                         r.magic == kLiveMagic ? off + kRecordHeader + r.key_len + r.value_len
                                               : off + kRecordHeader,
                         r.magic == kLiveMagic});
    ASSERT_GT(blocks_.back().begin, data_start(kHash) + (uint64_t{1} << 20));
  }

  // What a traversal on a handle just opened hands over, with `each` called
  // for every record.
  Listing traverse(const std::function<void()>& each = nullptr) {
    KIV* k = kiv_open_ex(db().c_str(), 0, 0, O_RDONLY, 0, logging(), nullptr);
    Listing l;
    if (!k) return l;
    struct Ctx {
      Listing* l;
      const std::function<void()>* each;
    } ctx{&l, &each};
    log_lines().clear();
    l.result = kiv_traverse_read(
        k,
        [](KIV*, Datum key, Datum value, void* p) {
          auto* c = static_cast<Ctx*>(p);
          c->l->records.push_back({string_of(key), string_of(value)});
          if (*c->each) (*c->each)();
          return 0;
        },
        &ctx);
    error_ = l.result < 0 ? kiv_errorstr(k) : "";
    code_ = kiv_error(k);
    kiv_close(k);
    return l;
  }

  // The message of a traversal stopped at the block at `off`.
  static std::string at(uint64_t off, const char* what) {
    return "damaged database at offset " + std::to_string(off) + ": " + what;
  }

  struct BlockSpan {
    uint64_t begin, end;  // the header, and a record's bytes up to its last value byte
    bool live;
  };
  std::map<std::string, std::string> live_;
  std::vector<BlockSpan> blocks_;
  std::string clean_;
  std::string error_;
  enum kiv_error code_ = KIV_SUCCESS;
};

TEST_F(KivLargeFile, EveryRecordIsHandedOverWithItsValue) {
  Listing l = traverse();
  ASSERT_EQ(l.result, static_cast<int>(live_.size()));
  std::map<std::string, std::string> got;
  for (const Record& r : l.records) EXPECT_TRUE(got.emplace(r.key, r.value).second) << r.key;
  EXPECT_EQ(got, live_);
  // And again on a handle that has traversed before.
  KIV* k = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(kiv_traverse_read(k, nullptr, nullptr), static_cast<int>(live_.size()));
  EXPECT_EQ(kiv_traverse_read(k, nullptr, nullptr), static_cast<int>(live_.size()));
  kiv_close(k);
}

// A damaged record is reported by its offset wherever it lies: the first
// and last, the large ones, and those across every 64 KiB of the data area.
TEST_F(KivLargeFile, DamagedRecordIsReportedByItsOffsetWhereverItLies) {
  std::set<size_t> picks;
  uint64_t edge = blocks_.front().begin;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const BlockSpan& b = blocks_[i];
    if (!b.live) continue;
    if (picks.empty() || b.end - b.begin > (64 << 10)) picks.insert(i);
    if (b.end > edge) {
      picks.insert(i);
      edge = (b.end / (64 << 10) + 1) * (64 << 10);
    }
  }
  for (size_t i = blocks_.size(); i-- > 0;)
    if (blocks_[i].live) {
      picks.insert(i);
      break;
    }
  ASSERT_GT(picks.size(), 30u);
  for (size_t i : picks) {
    const BlockSpan& b = blocks_[i];
    SCOPED_TRACE("record at " + std::to_string(b.begin));
    std::string bytes = clean_;
    bytes[b.end - 1] ^= 0x10;
    harness::write_file(db(), bytes);
    Listing l = traverse();
    EXPECT_EQ(l.result, -1);
    EXPECT_EQ(code_, KIV_ERR_CORRUPT);
    EXPECT_EQ(error_, at(b.begin, "record fails its checksum"));
  }
}

// A file cut short is reported at the first block that lies past its end,
// whether it was short when the traversal began or was cut while it ran
// (by another program: the library never shortens a file).
TEST_F(KivLargeFile, FileCutShortIsReportedAtTheFirstBlockPastItsEnd) {
  for (bool during : {false, true}) {
    // Cuts inside the header of a block, and inside the value of a record.
    for (int which = 0; which < 2; ++which) {
      size_t i = blocks_.size() * 2 / 3;
      while (!blocks_[i].live || blocks_[i].end - blocks_[i].begin > 1000 ||
             blocks_[i].end - blocks_[i].begin < 100)
        ++i;
      const BlockSpan& b = blocks_[i];
      uint64_t cut = which == 0 ? b.begin + 20 : b.end - 1;
      SCOPED_TRACE(std::string(during ? "during" : "before") + ", cut at " + std::to_string(cut));
      harness::write_file(db(), clean_);
      if (!during) {
        ASSERT_EQ(truncate(db().c_str(), static_cast<off_t>(cut)), 0);
      }
      bool cut_done = false;
      Listing l = traverse([&] {
        if (during && !cut_done) {
          ASSERT_EQ(truncate(db().c_str(), static_cast<off_t>(cut)), 0);
          cut_done = true;
        }
      });
      EXPECT_EQ(l.result, -1);
      EXPECT_EQ(code_, KIV_ERR_CORRUPT);
      EXPECT_EQ(error_, at(b.begin, which == 0 ? "block lies past the end of the file"
                                               : "record lies past the end of the file"));
      EXPECT_LT(l.records.size(), live_.size());
    }
  }
}

// A file that grows under the traversal (room reserved for appends) changes
// nothing it hands over.
TEST_F(KivLargeFile, FileGrownDuringTheTraversalChangesNothing) {
  bool grown = false;
  Listing l = traverse([&] {
    if (!grown) {
      ASSERT_EQ(truncate(db().c_str(), static_cast<off_t>(clean_.size() + (1 << 20))), 0);
      grown = true;
    }
  });
  EXPECT_EQ(l.result, static_cast<int>(live_.size())) << error_;
  EXPECT_EQ(l.records.size(), live_.size());
}

}  // namespace
