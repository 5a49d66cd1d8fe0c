// libkiv where an unlucky administrator meets it: a handle without the
// writer lock beside another process's transaction, a full or limited file
// system, readers beside a writer of large transactions, and allocation
// failures at the C interface.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "format.h"
#include "harness.h"
#include "kivtest.h"

using namespace kivtest;

namespace kivtest {
// Set: every operator new of the process throws (failing_new.cc).
extern std::atomic<bool> fail_allocations;
// At least 0: that many more allocations succeed, the next one throws.
extern std::atomic<long> allocations_before_failure;
}  // namespace kivtest

namespace {

class KivFaults : public harness::TempDirTest {
 protected:
  std::string db() const { return path("f.kiv").string(); }
};

// Another process holds an open transaction whose records lie past the end
// of data. Whatever a handle that does not hold the writer lock does, the
// file stays byte for byte as it was, and the transaction commits whole.
TEST_F(KivFaults, HandleWithoutTheWriterLockNeverWritesTheFile) {
  struct Case {
    const char* what;
    int kiv_flags, open_flags;
    std::function<void(KIV*)> act;
  };
  const Case cases[] = {
      {"open and close, writable, no locking", KIV_NOLOCK, O_RDWR, [](KIV*) {}},
      {"a copy as kivbackup -l makes it", KIV_NOLOCK, O_RDWR,
       [](KIV* k) {
         EXPECT_EQ(kiv_transaction_start(k), 0);
         EXPECT_GE(kiv_traverse(k, nullptr, nullptr), 0);
       }},
      {"read lock and read-only traversal, no locking", KIV_NOLOCK, O_RDWR,
       [](KIV* k) {
         EXPECT_EQ(kiv_lockall_read(k), 0);
         EXPECT_GE(kiv_traverse_read(k, nullptr, nullptr), 0);
         EXPECT_EQ(kiv_unlockall_read(k), 0);
       }},
      {"fetch and rescue, read-only with locks", 0, O_RDONLY,
       [](KIV* k) {
         EXPECT_EQ(fetch(k, "base"), "b");
         EXPECT_EQ(rescue(k).size(), 1u);
       }},
  };
  const std::string big(100000, 'v');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(db());
    KIV* k = kiv_open(db().c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(put(k, "base", "b"), 0);
    ASSERT_EQ(kiv_close(k), 0);

    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t writer = spawn([&] {
      KIV* w = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
      if (!w || kiv_transaction_start(w) != 0) return 10;
      for (int i = 0; i < 100; ++i)
        if (put(w, join("big", i), big) != 0) return 11;
      char x = 1;
      if (write(ready[1], &x, 1) != 1 || read(go[0], &x, 1) != 1) return 12;
      if (kiv_transaction_commit(w) != 0) return 13;
      return kiv_close(w) == 0 ? 0 : 14;
    });
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    const std::string before = harness::read_file(db());

    KIV* other = kiv_open(db().c_str(), 0, c.kiv_flags, c.open_flags, 0);
    ASSERT_NE(other, nullptr);
    c.act(other);
    EXPECT_EQ(kiv_close(other), 0);
    EXPECT_TRUE(harness::read_file(db()) == before) << "the file was changed";

    ASSERT_EQ(write(go[1], &x, 1), 1);
    EXPECT_EQ(wait_status(writer), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);

    KIV* r = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kiv_traverse(r, nullptr, nullptr), 101);
    for (int i = 0; i < 100; i += 33) EXPECT_TRUE(fetch(r, join("big", i)) == big);
    kiv_close(r);
  }
}

// A write that the system refuses fails with the system's errno, not a
// generic EIO. Here the file size limit gives EFBIG.
TEST_F(KivFaults, FailedWriteKeepsTheSystemsErrno) {
  KIV* k = kiv_open(db().c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(put(k, "small", "s"), 0);
  pid_t child = spawn([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = std::filesystem::file_size(db()) + 4096;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    errno = 0;
    if (put(k, "large", std::string(4 << 20, 'x')) != -1) return 11;
    if (errno != EFBIG) return 12;
    if (std::strstr(kiv_errorstr(k), std::strerror(EFBIG)) == nullptr) return 13;
    return fetch(k, "large") == std::nullopt && fetch(k, "small") == "s" ? 0 : 14;
  });
  EXPECT_EQ(wait_status(child), 0);
  kiv_close(k);
}

// Under a file size limit the stores go on until the next record no longer
// fits: the generous step of the space reservation gives way to the exact
// size when the limit (EFBIG) refuses the step, as on a full disk.
TEST_F(KivFaults, StoresFillTheFileSizeLimit) {
  KIV* k = kiv_open(db().c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  const std::string value(1000, 'v');
  constexpr uint64_t kBlock = 1152;  // the size class of one such record
  pid_t child = spawn([&] {
    sigset_t xfsz;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    if (sigprocmask(SIG_BLOCK, &xfsz, nullptr) != 0) return 10;
    // Less room than one step of the reservation (64 KiB at least).
    const uint64_t limit = std::filesystem::file_size(db()) + 32 * 1024;
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = limit;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 11;
    int stored = 0;
    for (; stored < 1000; ++stored)
      if (put(k, join("key", stored), value) != 0) break;
    if (stored == 1000 || errno != EFBIG) return 12;
    const uint64_t size = std::filesystem::file_size(db());
    if (size > limit) return 13;
    // Stopped only when the next record no longer fitted.
    if (size + 2 * kBlock <= limit) return 14;
    return kiv_traverse(k, nullptr, nullptr) == stored ? 0 : 15;
  });
  EXPECT_EQ(wait_status(child), 0) << "12: no EFBIG, 14: stopped short of the limit";
  kiv_close(k);
}

// Started with standard descriptors closed (as by cron or a daemon), a
// process whose open gets descriptor 0, 1 or 2 must not keep the database
// there: whatever it prints would land inside the file.
TEST_F(KivFaults, DatabaseNeverOnAStandardDescriptor) {
  {
    KIV* k = kiv_open(db().c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(put(k, "key", "value"), 0);
    kiv_close(k);
  }
  struct Case {
    const char* what;
    std::vector<int> closed;
    int open_flags;
    const char* name;
  };
  const Case cases[] = {
      {"stdout closed, writable", {1}, O_RDWR, "f.kiv"},
      {"stdout closed, read-only", {1}, O_RDONLY, "f.kiv"},
      {"all three closed, create", {0, 1, 2}, O_RDWR | O_CREAT, "new.kiv"},
      {"all three closed, exclusive create", {0, 1, 2}, O_RDWR | O_CREAT | O_EXCL, "excl.kiv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = path(c.name).string();
    pid_t child = spawn([&] {
      for (int fd : c.closed) close(fd);
      KIV* k = kiv_open(name.c_str(), 0, 0, c.open_flags, 0600);
      if (!k) return 10;
      if (kiv_fd(k) <= 2) return 11;
      for (int fd : c.closed)
        if (fcntl(fd, F_GETFD) != -1) return 12;  // left open below 3
      if ((c.open_flags & O_ACCMODE) != O_RDONLY && put(k, "other", "o") != 0) return 13;
      if (kiv_traverse(k, nullptr, nullptr) < 1) return 14;
      return kiv_close(k) == 0 ? 0 : 15;
    });
    EXPECT_EQ(wait_status(child), 0) << "11: the database is on a standard descriptor";
    KIV* r = kiv_open(name.c_str(), 0, 0, O_RDONLY, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_GE(kiv_traverse(r, nullptr, nullptr), 1);
    kiv_close(r);
  }
}

// A store that fails half-way inside a transaction (the disk full while
// its appends are written out, or while the table grows) fails the whole
// transaction: later stores are refused with the reason, the commit is
// refused, and the database stays exactly as it was before the transaction.
TEST_F(KivFaults, StoreThatFailsInATransactionFailsTheTransaction) {
  struct Case {
    const char* what;
    int hash_size;
    int before;        // records stored before the transaction
    size_t value_len;  // of the stores in the transaction
  };
  const Case cases[] = {
      {"appends written out on a full disk", 0, 1, 100000},
      {"the table grows on a full disk", 16, 16, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(db());
    KIV* k = kiv_open(db().c_str(), c.hash_size, 0, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(k, nullptr);
    for (int i = 0; i < c.before; ++i) ASSERT_EQ(put(k, join("base", i), "b"), 0);
    ASSERT_EQ(kiv_transaction_start(k), 0);
    io_faults.no_space = true;
    int stored = 0;
    for (; stored < 100; ++stored)
      if (put(k, join("tx", stored), std::string(c.value_len, 'x')) != 0) break;
    const int err = errno;
    io_faults.clear();
    ASSERT_LT(stored, 100) << "no store met the full disk";
    EXPECT_EQ(err, ENOSPC);
    // Space is back, but the transaction is not.
    errno = 0;
    EXPECT_EQ(put(k, "later", "l"), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(kiv_error(k), KIV_ERR_IO);
    EXPECT_EQ(kiv_transaction_commit(k), -1);
    EXPECT_NE(std::string(kiv_errorstr(k)).find("nothing of it was committed"), std::string::npos)
        << kiv_errorstr(k);
    EXPECT_EQ(fetch(k, join("tx", stored)), std::nullopt);
    EXPECT_EQ(fetch(k, "tx0"), std::nullopt);
    EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), c.before);
    // The handle goes on: a new transaction commits.
    ASSERT_EQ(kiv_transaction_start(k), 0);
    ASSERT_EQ(put(k, "after", "a"), 0);
    ASSERT_EQ(kiv_transaction_commit(k), 0);
    EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), c.before + 1);
    kiv_close(k);
    KIV* r = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(fetch(r, "after"), "a");
    EXPECT_EQ(fetch(r, "base0"), "b");
    kiv_close(r);
  }
}

// A durable commit makes one flush, after its commit point: when it fails,
// the commit is visible to everyone, the caller gets KIV_ERR_UNSYNCED, and
// the handle writes no more until it is reopened. No later writer finds a
// commit to complete. A store after a durable commit flushes twice (the
// durable commit's in-place writes go to disk, then the interval mark,
// before the store changes anything); the stores after it flush no more.
// The durable commit after them flushes twice as well (the stores' in-place
// writes first, then its slot).
TEST_F(KivFaults, DurableCommitFlushesOnceAndItsFailureIsTold) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the flush fails" : "the flush succeeds");
    std::filesystem::remove(db());
    KIV* w = kiv_open(db().c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(kiv_transaction_start(w), 0);
    ASSERT_EQ(put(w, "base", "b"), 0);
    ASSERT_EQ(kiv_transaction_commit(w), 0);
    KIV* r = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(kiv_transaction_start(w), 0);
    ASSERT_EQ(put(w, "a", "1"), 0);
    io_faults.fail_sync_at = failing ? 1 : 1000;  // 1000: only counted
    errno = 0;
    EXPECT_EQ(kiv_transaction_commit(w), failing ? -1 : 0);
    const int err = errno;
    const enum kiv_error code = kiv_error(w);
    EXPECT_EQ(io_faults.syncs.load(), 1) << "flushes of one durable commit";
    if (!failing) {
      for (int i = 0; i < 3; ++i) ASSERT_EQ(put(w, join("s", i), "v"), 0);
      EXPECT_EQ(io_faults.syncs.load(), 3) << "flushes of the commit and three stores after it";
      ASSERT_EQ(kiv_transaction_start(w), 0);
      ASSERT_EQ(put(w, "s0", "w"), 0);
      ASSERT_EQ(kiv_transaction_commit(w), 0);
      EXPECT_EQ(io_faults.syncs.load(), 5) << "and of the durable commit after the stores";
    }
    io_faults.clear();
    EXPECT_EQ(fetch(r, "a"), "1");
    EXPECT_EQ(fetch(w, "a"), "1");
    if (failing) {
      EXPECT_EQ(err, EIO);
      EXPECT_EQ(code, KIV_ERR_UNSYNCED);
      EXPECT_EQ(put(w, "b", "2"), -1);
      EXPECT_EQ(kiv_error(w), KIV_ERR_UNSYNCED);
      EXPECT_EQ(kiv_transaction_start(w), -1);
      EXPECT_EQ(kiv_lockall(w), -1);
    }
    kiv_close(w);
    log_lines().clear();
    KIV* w2 = kiv_open_ex(db().c_str(), 0, 0, O_RDWR, 0, logging(), nullptr);
    ASSERT_NE(w2, nullptr);
    ASSERT_EQ(put(w2, "c", "3"), 0);
    EXPECT_TRUE(log_lines().empty()) << log_lines()[0];
    EXPECT_EQ(kiv_traverse(w2, nullptr, nullptr), failing ? 3 : 6);
    EXPECT_EQ(fetch(r, "a"), "1");
    kiv_close(w2);
    kiv_close(r);
  }
}

// The file as each flush put it on disk, kept by a hook on fdatasync.
std::vector<std::string> flushed;
void keep_flushed(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  if (pread(fd, bytes.data(), bytes.size(), 0) == st.st_size) flushed.push_back(std::move(bytes));
}

// The image a power cut may leave: the file as a flush left it, and of each
// 4 KiB page written since, its new content where `keep` says so (a page
// the file grew by is zeros otherwise). The boot id of the last writer is
// made another one's, as after a restart.
std::string power_cut_image(const std::string& last_flush, const std::string& now,
                            const std::function<bool(size_t page)>& keep) {
  std::string img = now;
  for (size_t page = 0; page * 4096 < now.size(); ++page) {
    size_t off = page * 4096, n = std::min<size_t>(4096, now.size() - off);
    if (keep(page)) continue;
    for (size_t i = 0; i < n; ++i)
      img[off + i] = off + i < last_flush.size() ? last_flush[off + i] : '\0';
  }
  for (size_t i = 0; i < 16; ++i) img[kiv::kOffBootId + i] = static_cast<char>(0xb0 + i);
  return img;
}

using State = std::map<std::string, std::string>;

State state_of(const Listing& l) {
  State s;
  for (const Record& r : l.records) s.emplace(r.key, r.value);
  return s;
}

// Durable commits survive a power cut whatever part of the writes after a
// flush reached the disk: a durable commit's in-place writes are flushed
// only by the next one, and its slot is replayed after a restart. For each
// commit, images are built from its flush plus subsets of what was written
// up to the next commit's flush (or the end): each holds the state after
// that commit, or after the next one, whole. The workload grows the table
// across segments, deletes, replaces, makes a journal too large to be
// inline, and stores a key twice in one transaction (the block it appended
// and freed is reused by the next commit before that one's flush). Readers
// see the replayed state before any writer came; the first writer replays
// it and says so.
TEST_F(KivFaults, DurableCommitsSurviveAPowerCutAfterTheirFlush) {
  struct Step {
    int first, count;  // keys stored: key<first> .. key<first + count - 1>
    int removed;       // keys deleted from key0 on
    bool twice;        // key<first + count> stored twice, last
    bool long_values;  // in a size class of their own
  };
  const Step steps[] = {{0, 30, 0, false, false},
                        {20, 200, 5, false, false},
                        {218, 3, 0, true, true},
                        {222, 1, 12, false, true}};
  std::vector<State> after;      // the state after each commit
  std::vector<size_t> flush_of;  // the first flush of each commit
  State want;
  flushed.clear();
  KIV* k = kiv_open(db().c_str(), 4, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  io_faults.on_sync = keep_flushed;
  int round = 0;
  for (const Step& st : steps) {
    round++;
    ASSERT_EQ(kiv_transaction_start(k), 0);
    for (int i = st.first; i < st.first + st.count + (st.twice ? 2 : 0); ++i) {
      int n = std::min(i, st.first + st.count);
      std::string key = join("key", n), value = join("v", round, "-", i);
      if (st.long_values) value += std::string(100, 'l');
      ASSERT_EQ(put(k, key, value), 0);
      want[key] = value;
    }
    for (int i = 0; i < st.removed; ++i) {
      std::string key = join("key", i);
      if (want.erase(key)) {
        ASSERT_EQ(kiv_delete(k, datum(key)), 0);
      }
    }
    flush_of.push_back(flushed.size());
    ASSERT_EQ(kiv_transaction_commit(k), 0);
    after.push_back(want);
  }
  io_faults.clear();
  const std::string end = harness::read_file(db());
  kiv_close(k);
  ASSERT_EQ(flushed.size(), flush_of.back() + 1) << "flushes of the last commit";

  std::vector<std::function<bool(size_t)>> subsets = {
      [](size_t) { return false; },        [](size_t) { return true; },
      [](size_t p) { return p % 2 == 0; }, [](size_t p) { return p % 2 == 1; },
      [](size_t p) { return p % 3 == 0; }, [](size_t p) { return p == 0; },
      [](size_t p) { return p != 0; }};
  for (size_t f = 0; f < flushed.size(); ++f) {
    // The commit this flush belongs to, and whether the next flush is the
    // next commit's (a commit whose journal is not inline flushes twice).
    size_t c = 0;
    while (c + 1 < flush_of.size() && flush_of[c + 1] <= f) ++c;
    const bool last = c + 1 == after.size() || f + 1 != flush_of[c + 1];
    const std::string& base = flushed[f];
    const std::string& now = f + 1 < flushed.size() ? flushed[f + 1] : end;
    ASSERT_NE(base, now);
    for (size_t n = 0; n < subsets.size(); ++n) {
      SCOPED_TRACE(join("after flush ", static_cast<long long>(f), " of commit ",
                        static_cast<long long>(c), ", subset ", static_cast<long long>(n)));
      harness::write_file(db(), power_cut_image(base, now, subsets[n]));
      KIV* r = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
      ASSERT_NE(r, nullptr);
      Listing seen = list(r, true);
      ASSERT_EQ(seen.result, static_cast<int>(seen.records.size()));
      State got = state_of(seen);
      ASSERT_TRUE(got == after[c] || (!last && got == after[c + 1])) << got.size() << " records";
      for (const auto& [key, value] : got) ASSERT_EQ(fetch(r, key), value) << key;
      kiv_close(r);
      log_lines().clear();
      KIV* w = kiv_open_ex(db().c_str(), 0, 0, O_RDWR, 0, logging(), nullptr);
      ASSERT_NE(w, nullptr);
      ASSERT_EQ(put(w, "after", "a"), 0);
      if (n == 0 && f == flush_of[c]) {
        ASSERT_EQ(log_lines().size(), 1u);
        EXPECT_NE(log_lines()[0].find("replayed the durable commits"), std::string::npos)
            << log_lines()[0];
      }
      Listing l = list(w);
      got["after"] = "a";
      EXPECT_EQ(state_of(l), got);
      EXPECT_EQ(l.result, static_cast<int>(got.size()));
      kiv_close(w);
    }
  }
}

// On a full file system a store or a create fails with ENOSPC at once, a
// failed create leaves no file, and what was stored stays readable: no
// signal from touching space that was never allocated.
TEST_F(KivFaults, FullFileSystem) {
  harness::SmallTmpfs fs(1 << 20);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  const std::string name = (fs / "full.kiv").string();
  pid_t child = spawn([&] {
    KIV* k = kiv_open(name.c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
    if (!k) return 10;
    int stored = 0;
    for (; stored < 100000; ++stored) {
      if (put(k, join("key", stored), std::string(1000, 'v')) != 0) break;
    }
    if (stored == 100000 || errno != ENOSPC || kiv_error(k) != KIV_ERR_IO) return 11;
    if (kiv_traverse(k, nullptr, nullptr) != stored) return 12;
    if (fetch(k, "key0") != std::string(1000, 'v')) return 13;
    if (kiv_close(k) != 0) return 14;
    KIV* r = kiv_open(name.c_str(), 0, KIV_NOLOCK, O_RDONLY, 0);
    if (!r || kiv_traverse(r, nullptr, nullptr) != stored) return 15;
    kiv_close(r);
    return 0;
  });
  EXPECT_EQ(wait_status(child), 0);

  fs.fill("filler");
  for (int excl : {O_EXCL, 0}) {
    const std::string other = (fs / "other.kiv").string();
    errno = 0;
    EXPECT_EQ(kiv_open(other.c_str(), 0, 0, O_RDWR | O_CREAT | excl, 0600), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(std::filesystem::exists(other)) << "a failed create left a file";
  }
}

// A database copied sparsely (its pages of zeros made holes, as cp does): a
// writer writes through a shared mapping, where a store into a hole of a
// full file system would raise SIGBUS, so a writable open allocates the
// holes first. A read-only open never writes, holes or not.
TEST_F(KivFaults, SparseCopyIsAllocatedBeforeItIsWritten) {
  KIV* k = kiv_open(db().c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(put(k, join("key", i), "v"), 0);
  kiv_close(k);
  std::string bytes = harness::read_file(db());
  int fd = open(db().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int holes = 0;
  for (size_t page = 0; page + 4096 <= bytes.size(); page += 4096) {
    if (bytes.find_first_not_of('\0', page) < page + 4096) continue;
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, page, 4096), 0);
    holes++;
  }
  // Bytes allocated to the file, up to its size.
  const off_t size = static_cast<off_t>(bytes.size());
  auto allocated = [&] {
    struct stat st;
    return fstat(fd, &st) == 0 ? std::min<off_t>(st.st_blocks * 512, size) : -1;
  };
  if (holes == 0 || allocated() == size) {
    close(fd);
    GTEST_SKIP() << "this file system keeps no holes";
  }

  KIV* r = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(fetch(r, "key7"), "v");
  kiv_close(r);
  EXPECT_LT(allocated(), size) << "a read-only open wrote the file";

  KIV* w = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(allocated(), size) << "the holes were not allocated";
  for (int i = 50; i < 2000; ++i) ASSERT_EQ(put(w, join("key", i), "v"), 0);
  EXPECT_EQ(kiv_traverse(w, nullptr, nullptr), 2000);
  kiv_close(w);
  close(fd);
}

// A sparse copy (its pages of zeros made holes) on a full tmpfs: touching a
// hole through a shared mapping there raises SIGBUS. Readers, with locks or
// without, traverse, fetch and rescue it whole and never die by a signal; a
// writer, which must fill the holes to write, fails its open with ENOSPC.
TEST_F(KivFaults, SparseCopyOnAFullFileSystemKillsNoReader) {
  harness::SmallTmpfs fs(4 << 20);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  // A table of many pages for few records: many of its pages stay zeros.
  constexpr int kRecords = 300;
  KIV* k = kiv_open(db().c_str(), 100000, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(put(k, join("key", i), join("value", i)), 0);
  kiv_close(k);
  // The copy: only the pages that hold something are written.
  const std::string bytes = harness::read_file(db());
  const std::string copy = (fs / "copy.kiv").string();
  int fd = open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  int holes = 0;
  for (size_t page = 0; page < bytes.size(); page += 4096) {
    size_t n = std::min<size_t>(4096, bytes.size() - page);
    if (bytes.find_first_not_of('\0', page) >= page + n) {
      holes++;
      continue;
    }
    ASSERT_EQ(pwrite(fd, bytes.data() + page, n, static_cast<off_t>(page)),
              static_cast<ssize_t>(n));
  }
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  close(fd);
  ASSERT_GT(holes, 10);
  fs.fill("filler");

  for (int flags : {0, KIV_NOLOCK}) {
    SCOPED_TRACE(flags ? "without locking" : "with locks");
    pid_t reader = spawn([&] {
      KIV* r = kiv_open(copy.c_str(), 0, flags, O_RDONLY, 0);
      if (!r) return 10;
      if (kiv_traverse(r, nullptr, nullptr) != kRecords) return 11;
      for (int i = 0; i < kRecords; i += 7)
        if (fetch(r, join("key", i)) != join("value", i)) return 12;
      if (fetch(r, "absent") != std::nullopt) return 13;
      if (rescue(r).size() != static_cast<size_t>(kRecords)) return 14;
      return kiv_close(r) == 0 ? 0 : 15;
    });
    EXPECT_EQ(wait_status(reader), 0) << "128+7: SIGBUS";
  }
  errno = 0;
  EXPECT_EQ(kiv_open(copy.c_str(), 0, 0, O_RDWR, 0), nullptr);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(harness::read_file(copy) == bytes) << "the copy was changed";
}

// Readers without locks (as kivdump reads) in a loop, beside a writer whose
// transactions are too large for the inline journal and so write theirs past
// the end of data, and beside cancelled transactions. No reader may ever end
// by a signal. Bounded in time.
TEST_F(KivFaults, ReadersNeverFaultBesideLargeTransactions) {
  // Each reader makes kRuns runs; the writer commits and cancels until both
  // are done (a reader leaves a file when it is), whatever the machine's
  // speed. The writer gives up after kGiveUp, should a reader never end.
  constexpr int kRuns = 100;
  constexpr auto kGiveUp = std::chrono::minutes(5);
  KIV* k = kiv_open(db().c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(put(k, "base", "b"), 0);
  kiv_close(k);
  const std::string done[] = {path("reader0.done").string(), path("reader1.done").string()};
  auto readers_done = [&] {
    return std::filesystem::exists(done[0]) && std::filesystem::exists(done[1]);
  };

  pid_t writer = spawn([&] {
    const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
    KIV* w = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
    if (!w) return 10;
    for (int round = 0; !readers_done(); ++round) {
      if (std::chrono::steady_clock::now() > give_up) return 15;
      if (kiv_transaction_start(w) != 0) return 11;
      for (int i = 0; i < 400; ++i) {
        std::string key = join("k", (round * 131 + i) % 3000);
        if (put(w, key, std::string(static_cast<size_t>(50 + (i * 7) % 400), 'a')) != 0) return 12;
      }
      int status = round % 4 == 3 ? kiv_transaction_cancel(w) : kiv_transaction_commit(w);
      if (status != 0) return 13;
    }
    return kiv_close(w) == 0 ? 0 : 14;
  });
  auto reader = [&](const std::string& done_file) {
    for (int runs = 0; runs < kRuns; ++runs) {
      KIV* r = kiv_open(db().c_str(), 0, KIV_NOLOCK, O_RDONLY, 0);
      if (!r) return 20;
      // Without locks a traversal may meet a commit half-way and fail;
      // what counts is that it ends.
      (void)kiv_traverse(r, nullptr, nullptr);
      Datum d = kiv_fetch(r, datum(join("k", runs % 3000)));
      std::free(d.bytes);
      if (runs % 10 == 0) rescue(r);
      kiv_close(r);
    }
    std::ofstream{done_file};
    return 0;
  };
  pid_t readers[] = {spawn([&] { return reader(done[0]); }),
                     spawn([&] { return reader(done[1]); })};
  for (pid_t r : readers) EXPECT_EQ(wait_status(r), 0) << "a reader failed (128+: signal)";
  EXPECT_EQ(wait_status(writer), 0);
}

// Every entry point keeps exceptions from C callers: with every allocation
// failing, a call that fails with a message returns -1 (ENOMEM or its own
// reason) instead of throwing.
TEST_F(KivFaults, AllocationFailureNeverCrossesTheCInterface) {
  // A long name and a log function make every failure allocate its text.
  const std::string name = path(std::string(60, 'n') + ".kiv").string();
  KIV* rw = kiv_open_ex(name.c_str(), 0, 0, O_RDWR | O_CREAT, 0600, logging(), nullptr);
  ASSERT_NE(rw, nullptr);
  KIV* ro = kiv_open_ex(name.c_str(), 0, 0, O_RDONLY, 0, logging(), nullptr);
  ASSERT_NE(ro, nullptr);
  ASSERT_EQ(kiv_transaction_start(rw), 0);
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"kiv_lockall on a read-only handle", [&] { return kiv_lockall(ro); }},
      {"kiv_unlockall without a lock", [&] { return kiv_unlockall(ro); }},
      {"kiv_unlockall_read without a lock", [&] { return kiv_unlockall_read(ro); }},
      {"kiv_transaction_start twice", [&] { return kiv_transaction_start(rw); }},
      {"kiv_transaction_cancel without one", [&] { return kiv_transaction_cancel(ro); }},
      {"kiv_transaction_commit without one", [&] { return kiv_transaction_commit(ro); }},
      {"kiv_store read-only", [&] { return put(ro, "k", "v"); }},
      {"kiv_delete read-only", [&] { return kiv_delete(ro, datum("k")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int result = 0;
    bool thrown = false;
    fail_allocations = true;
    try {
      result = c.call();
    } catch (...) {
      thrown = true;
    }
    fail_allocations = false;
    EXPECT_FALSE(thrown) << "an exception crossed the C interface";
    EXPECT_EQ(result, -1);
    EXPECT_NE(kiv_errorstr(ro), nullptr);
  }
  fail_allocations = true;
  bool thrown = false;
  try {
    kiv_fetch(ro, datum("absent"));
    kiv_lockall_read(ro);
    kiv_unlockall_read(ro);
  } catch (...) {
    thrown = true;
  }
  fail_allocations = false;
  EXPECT_FALSE(thrown);
  EXPECT_EQ(kiv_transaction_cancel(rw), 0);
  kiv_close(ro);
  kiv_close(rw);
}

// A store that runs out of memory at any one of its allocations fails its
// transaction (it may have changed part of the batch): the next store and
// the commit are refused, the cancel works, nothing crashes, and the file
// stays whole.
TEST_F(KivFaults, StoreOutOfMemoryAtAnyAllocationLeavesAUsableHandle) {
  for (long n = 0; n < 40; ++n) {
    SCOPED_TRACE(join("allocation ", n));
    std::filesystem::remove(db());
    KIV* k = kiv_open(db().c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(kiv_transaction_start(k), 0);
    allocations_before_failure = n;
    int first = put(k, "first", "1");
    allocations_before_failure = -1;
    if (first != 0) {
      EXPECT_EQ(kiv_error(k), KIV_ERR_OOM);
      EXPECT_NE(put(k, "second", "2"), 0) << "a store after the failure";
      EXPECT_NE(kiv_transaction_commit(k), 0) << "the commit after the failure";
    } else {
      EXPECT_EQ(put(k, "second", "2"), 0);
      EXPECT_EQ(kiv_transaction_commit(k), 0);
    }
    // The commit ended the transaction either way.
    EXPECT_NE(kiv_transaction_cancel(k), 0);
    int records = kiv_traverse(k, nullptr, nullptr);
    EXPECT_EQ(records, first == 0 ? 2 : 0) << kiv_errorstr(k);
    kiv_close(k);
  }
}

// After a restart, stores outside a transaction are rebuilt from their
// records by the first open, read-only ones included (through a writable
// open of their own); a read-only open that cannot write the file is
// refused, and says why.
TEST_F(KivFaults, ReadOnlyOpenAfterARestartRecoversThroughAWriter) {
  KIV* k = kiv_open(db().c_str(), 4, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(kiv_transaction_start(k), 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(put(k, join("t", i), "t"), 0);
  ASSERT_EQ(kiv_transaction_commit(k), 0);
  State want;
  for (int i = 0; i < 20; ++i) want[join("t", i)] = "t";
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(put(k, join("s", i), join("v", i)), 0);
    want[join("s", i)] = join("v", i);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(kiv_delete(k, datum(join("t", i))), 0);
    want.erase(join("t", i));
  }
  kiv_close(k);
  // Everything reached the disk, in another boot: the rebuild keeps it all.
  const std::string img =
      power_cut_image("", harness::read_file(db()), [](size_t) { return true; });
  for (bool writable_file : {false, true}) {
    SCOPED_TRACE(writable_file ? "a file it may write" : "a file it may not write");
    if (!writable_file && geteuid() == 0) continue;  // root writes anything
    harness::write_file(db(), img);
    ASSERT_EQ(chmod(db().c_str(), writable_file ? 0600 : 0400), 0);
    log_lines().clear();
    KIV* r = kiv_open_ex(db().c_str(), 0, 0, O_RDONLY, 0, logging(), nullptr);
    if (!writable_file) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(errno, EACCES);
      ASSERT_FALSE(log_lines().empty());
      EXPECT_NE(log_lines().back().find("needs write access"), std::string::npos)
          << log_lines().back();
      EXPECT_EQ(harness::read_file(db()), img) << "a refused file stays untouched";
      continue;
    }
    ASSERT_NE(r, nullptr);
    Listing l = list(r, true);
    EXPECT_EQ(l.result, static_cast<int>(want.size())) << kiv_errorstr(r);
    EXPECT_EQ(state_of(l), want);
    kiv_close(r);
  }
}

}  // namespace
