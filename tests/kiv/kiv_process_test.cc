// libkiv between processes: concurrent writers and readers, a transaction's
// consistent view, and writers killed (SIGKILL) at random instants.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "harness.h"
#include "kivtest.h"

using namespace kivtest;

namespace {

// A value that carries its own check: its length and every byte follow from
// the key and a serial number, so a torn or mixed value is recognised.
std::string value_for(const std::string& key, int serial) {
  std::string v = join(key, "#", serial, "#");
  size_t len = v.size() + static_cast<size_t>((serial * 37) % 500);
  while (v.size() < len) v.push_back(static_cast<char>('a' + (v.size() + serial) % 26));
  return v;
}

bool value_is_whole(const std::string& key, const std::string& v) {
  if (v.compare(0, key.size() + 1, key + "#") != 0) return false;
  size_t hash = v.find('#', key.size() + 1);
  if (hash == std::string::npos) return false;
  int serial = std::stoi(v.substr(key.size() + 1, hash - key.size() - 1));
  return v == value_for(key, serial);
}

class KivProcesses : public harness::TempDirTest {
 protected:
  std::string db() const { return path("shared.kiv").string(); }
};

TEST_F(KivProcesses, WritersAndReadersAtOnce) {
  KIV* k = kiv_open(db().c_str(), 31, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  kiv_close(k);
  constexpr int kPerWriter = 300;

  auto writer = [&](int id) {
    KIV* w = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
    if (!w) return 10;
    for (int i = 0; i < kPerWriter; ++i) {
      std::string key = join("w", id, "_", i);
      if (put(w, key, value_for(key, i)) != 0) return 11;
      if (put(w, "shared", value_for("shared", id * 100000 + i)) != 0) return 12;
      if (i % 3 == 0 && kiv_delete(w, datum(key)) != 0) return 13;
      if (i % 3 == 0 && put(w, key, value_for(key, i), KIV_INSERT) != 0) return 14;
    }
    return kiv_close(w) == 0 ? 0 : 15;
  };
  auto reader = [&]() {
    KIV* r = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
    if (!r) return 20;
    for (int round = 0; round < 200; ++round) {
      if (auto v = fetch(r, "shared"); v && !value_is_whole("shared", *v)) return 21;
      Listing l = list(r, round % 2 == 0);
      if (l.result < 0 || static_cast<size_t>(l.result) != l.records.size()) return 22;
      for (const Record& rec : l.records)
        if (!value_is_whole(rec.key, rec.value)) return 23;
    }
    kiv_close(r);
    return 0;
  };

  pid_t w1 = spawn([&] { return writer(1); });
  pid_t w2 = spawn([&] { return writer(2); });
  pid_t r1 = spawn(reader);
  EXPECT_EQ(wait_status(w1), 0);
  EXPECT_EQ(wait_status(w2), 0);
  EXPECT_EQ(wait_status(r1), 0);

  k = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
  Listing l = list(k);
  EXPECT_EQ(l.result, 2 * kPerWriter + 1);
  for (int id = 1; id <= 2; ++id)
    for (int i = 0; i < kPerWriter; ++i) {
      std::string key = join("w", id, "_", i);
      EXPECT_EQ(fetch(k, key), value_for(key, i));
    }
  kiv_close(k);
}

// kivbackup copies inside a transaction that it only reads in: the view
// must hold still while others try to write, for a writable handle (which
// keeps writers out) and for a read-only one (which keeps their commits out).
TEST_F(KivProcesses, ReadingTransactionHoldsItsView) {
  for (int open_flags : {O_RDWR, O_RDONLY}) {
    SCOPED_TRACE(open_flags == O_RDWR ? "read-write handle" : "read-only handle");
    std::filesystem::remove(db());
    KIV* k = kiv_open(db().c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(put(k, join("k", i), "v"), 0);
    kiv_close(k);

    KIV* t = kiv_open(db().c_str(), 0, 0, open_flags, 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(kiv_transaction_start(t), 0);
    ASSERT_EQ(list(t).result, 20);
    pid_t w = spawn([&] {
      KIV* x = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
      if (!x || put(x, "late", "x") != 0 || kiv_delete(x, datum("k0")) != 0) return 1;
      return kiv_close(x);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Listing l = list(t);
    EXPECT_EQ(l.result, 20);
    EXPECT_EQ(fetch(t, "late"), std::nullopt);
    EXPECT_EQ(fetch(t, "k0"), "v");
    EXPECT_EQ(waitpid(w, nullptr, WNOHANG), 0) << "the writer should still wait";
    ASSERT_EQ(kiv_close(t), 0);
    EXPECT_EQ(wait_status(w), 0);
    k = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
    EXPECT_EQ(fetch(k, "late"), "x");
    EXPECT_EQ(list(k).result, 20);
    kiv_close(k);
  }
}

TEST_F(KivProcesses, LockAllKeepsOthersOut) {
  KIV* k = kiv_open(db().c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(put(k, "a", "1"), 0);
  ASSERT_EQ(kiv_lockall(k), 0);
  pid_t r = spawn([&] {
    KIV* x = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
    return x && fetch(x, "a") == "2" ? 0 : 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(waitpid(r, nullptr, WNOHANG), 0) << "the reader should wait";
  ASSERT_EQ(put(k, "a", "2"), 0);
  ASSERT_EQ(kiv_unlockall(k), 0);
  EXPECT_EQ(wait_status(r), 0);

  // Without locking nothing waits, even for an exclusive lock held elsewhere.
  ASSERT_EQ(kiv_lockall(k), 0);
  pid_t n = spawn([&] {
    KIV* x = kiv_open(db().c_str(), 0, KIV_NOLOCK, O_RDONLY, 0);
    return x && fetch(x, "a") == "2" && kiv_lockall_read(x) == 0 ? 0 : 1;
  });
  EXPECT_EQ(wait_status(n), 0);
  kiv_close(k);
}

// The expected state after the first n operations of a deterministic stream
// of stores, replacements and deletes.
using State = std::map<std::string, std::string>;
struct Op {
  std::string key;
  bool erase;
  std::string value;
};
Op op_at(int round, int i) {
  std::string key = join("r", round % 3, "k", i % 40);
  if (i % 7 == 3) return {key, true, ""};
  return {key, false, value_for(key, round * 10000 + i)};
}
void replay(State& s, const Op& op) {
  if (op.erase)
    s.erase(op.key);
  else
    s[op.key] = op.value;
}

State read_state(KIV* k, int& result) {
  Listing l = list(k);
  result = l.result;
  State s;
  for (Record& r : l.records) s[r.key] = r.value;
  return s;
}

// Kills a writing child at random instants, by round: one store (or delete)
// per call, or a batch of them per transaction. After each kill the database
// must open, traverse cleanly, and hold exactly the acknowledged operations,
// or those and the one in flight.
void crash_rounds(const std::string& db, bool transactions) {
  std::mt19937 rng(transactions ? 7 : 3);
  constexpr int kPerTx = 25;
  State expected;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      KIV* k = kiv_open(db.c_str(), 0, 0, O_RDWR, 0);
      if (!k) _exit(1);
      for (int i = 0;; ++i) {
        if (transactions) {
          if (kiv_transaction_start(k) != 0) _exit(2);
          for (int j = 0; j < kPerTx; ++j) {
            Op op = op_at(round, i * kPerTx + j);
            if (op.erase)
              kiv_delete(k, datum(op.key));
            else if (put(k, op.key, op.value) != 0)
              _exit(3);
          }
          if (kiv_transaction_commit(k) != 0) _exit(4);
        } else {
          Op op = op_at(round, i);
          if (op.erase)
            kiv_delete(k, datum(op.key));
          else if (put(k, op.key, op.value) != 0)
            _exit(3);
        }
        if (write(fds[1], &i, sizeof i) != sizeof i) _exit(5);
      }
    }
    close(fds[1]);
    // A commit of a transaction syncs three times: give those rounds longer.
    int window_us = transactions ? 200000 : 40000;
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % window_us));
    kill(child, SIGKILL);
    int acked = 0, i;
    while (read(fds[0], &i, sizeof i) == sizeof i) acked = i + 1;
    close(fds[0]);
    int st;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the writer failed by itself, status " << WEXITSTATUS(st);

    int per = transactions ? kPerTx : 1;
    for (int n = 0; n < acked * per; ++n) replay(expected, op_at(round, n));
    State with_next = expected;
    for (int n = acked * per; n < (acked + 1) * per; ++n) replay(with_next, op_at(round, n));

    KIV* k = kiv_open(db.c_str(), 0, 0, O_RDWR, 0);
    ASSERT_NE(k, nullptr);
    int result;
    State got = read_state(k, result);
    EXPECT_EQ(result, static_cast<int>(got.size()));
    if (got != expected) {
      EXPECT_EQ(got, with_next) << "after " << acked << " acknowledged operations";
      expected = with_next;
    }
    kiv_close(k);
  }
}

TEST_F(KivProcesses, KilledWriterOfSingleStores) {
  KIV* k = kiv_open(db().c_str(), 17, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  kiv_close(k);
  crash_rounds(db(), false);
}

TEST_F(KivProcesses, KilledWriterOfTransactions) {
  KIV* k = kiv_open(db().c_str(), 17, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  kiv_close(k);
  crash_rounds(db(), true);
}

// Processes that open one new name at once, writers with O_CREAT and
// readers, all succeed: whoever meets the file while its creator still
// writes it waits for the creator. A large table (8 MiB) makes the creation
// take its time.
TEST_F(KivProcesses, ConcurrentCreatorsAndReadersAllOpen) {
  constexpr int kRounds = 50, kWriters = 4, kReaders = 2;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = path(join("new", round, ".kiv")).string();
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kWriters + kReaders; ++i) {
      kids.push_back(spawn([&, i] {
        close(gate[1]);
        char x;
        if (read(gate[0], &x, 1) != 0) return 9;  // all start when the gate closes
        if (i < kWriters) {
          KIV* k = kiv_open(name.c_str(), 1 << 20, 0, O_RDWR | O_CREAT, 0600);
          if (!k) return 10;
          if (put(k, join("w", i), "v") != 0) return 11;
          return kiv_close(k) == 0 ? 0 : 12;
        }
        // A reader opens once the name exists.
        for (int t = 0; t < 100000 && access(name.c_str(), F_OK) != 0; ++t) sched_yield();
        KIV* k = kiv_open(name.c_str(), 0, 0, O_RDONLY, 0);
        if (!k) return 20;
        return kiv_close(k) == 0 ? 0 : 21;
      }));
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t p : kids)
      EXPECT_EQ(wait_status(p), 0) << "round " << round << " (1x writer, 2x reader)";
    KIV* k = kiv_open(name.c_str(), 0, 0, O_RDONLY, 0);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(kiv_traverse(k, nullptr, nullptr), kWriters);
    kiv_close(k);
    std::filesystem::remove(name);
    if (HasFailure()) break;
  }
}

// A creator killed (-9) before it wrote the header page leaves a file of
// zeros. A reader is told what it is; the next writable open with O_CREAT
// creates the database in it; one without O_CREAT leaves it alone.
TEST_F(KivProcesses, FileOfAKilledCreatorIsCompletedByTheNextCreator) {
  // What such a creator leaves: its table allocated, nothing written.
  harness::write_file(db(), std::string(4096 + 8 * 10007 + 8, '\0'));
  log_lines().clear();
  errno = 0;
  EXPECT_EQ(kiv_open_ex(db().c_str(), 0, 0, O_RDONLY, 0, logging(), nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_NE(log_lines()[0].find("creation was never finished"), std::string::npos)
      << log_lines()[0];
  EXPECT_EQ(kiv_open(db().c_str(), 0, 0, O_RDWR, 0), nullptr);
  EXPECT_EQ(harness::read_file(db()), std::string(4096 + 8 * 10007 + 8, '\0'));
  log_lines().clear();
  KIV* k = kiv_open_ex(db().c_str(), 0, 0, O_RDWR | O_CREAT, 0600, logging(), nullptr);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_NE(log_lines()[0].find("completed a database"), std::string::npos) << log_lines()[0];
  ASSERT_EQ(put(k, "key", "value"), 0);
  kiv_close(k);
  KIV* r = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(fetch(r, "key"), "value");
  kiv_close(r);

  // Creators killed at random instants: whatever they leave, the next
  // creator opens it and a reader then reads it.
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    const std::string name = path(join("killed", round, ".kiv")).string();
    pid_t creator = spawn([&] {
      KIV* c = kiv_open(name.c_str(), 1 << 20, 0, O_RDWR | O_CREAT, 0600);
      return c ? 0 : 1;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    kill(creator, SIGKILL);
    wait_status(creator);
    KIV* w = kiv_open(name.c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(w, nullptr) << "round " << round << ": " << std::strerror(errno);
    ASSERT_EQ(put(w, "key", "value"), 0);
    kiv_close(w);
    KIV* x = kiv_open(name.c_str(), 0, 0, O_RDONLY, 0);
    ASSERT_NE(x, nullptr) << "round " << round;
    EXPECT_EQ(fetch(x, "key"), "value");
    kiv_close(x);
  }
}

// A process killed (-9) while it holds kiv_lockall() leaves the commit
// sequence odd. A reader that then takes the lock once finds the holder
// gone, and its later fetches take no lock again: they go on while the data
// byte is held exclusively elsewhere (here by the test, with a raw lock),
// where a fetch that locks would wait.
TEST_F(KivProcesses, DeadHolderOfLockAllSlowsNoReader) {
  KIV* k = kiv_open(db().c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(put(k, "key", "value"), 0);
  kiv_close(k);

  int locked[2], ready[2], go[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t holder = spawn([&] {
    KIV* h = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
    if (!h || kiv_lockall(h) != 0) return 10;
    char x = 1;
    if (write(locked[1], &x, 1) != 1) return 11;
    pause();
    return 12;
  });
  char x;
  ASSERT_EQ(read(locked[0], &x, 1), 1);
  kill(holder, SIGKILL);
  EXPECT_EQ(wait_status(holder), 128 + SIGKILL);

  pid_t reader = spawn([&] {
    alarm(20);  // a fetch that waits on the lock below ends here
    KIV* r = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
    if (!r || fetch(r, "key") != "value") return 20;
    char c = 1;
    if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) return 21;
    for (int i = 0; i < 100; ++i)
      if (fetch(r, "key") != "value") return 22;
    return kiv_close(r) == 0 ? 0 : 23;
  });
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  int fd = open(db().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 97;  // the data byte
  fl.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  ASSERT_EQ(write(go[1], &x, 1), 1);
  EXPECT_EQ(wait_status(reader), 0) << "128+14: the fetches waited for the lock";
  close(fd);
  for (int p : {locked[0], locked[1], ready[0], ready[1], go[0], go[1]}) close(p);

  // The next writer makes the sequence even again; everything still reads.
  KIV* w = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(put(w, "key", "new"), 0);
  EXPECT_EQ(fetch(w, "key"), "new");
  EXPECT_EQ(kiv_traverse(w, nullptr, nullptr), 1);
  kiv_close(w);
}

// Fetches that take no lock (they read through the mapping and validate
// against the commit sequence) beside a writer whose transactions rewrite
// the short hash chains of a table that starts with one bucket and grows:
// every fetch of the key that is always there finds it whole, so each read
// that a commit overlapped was tried again.
TEST_F(KivProcesses, LockFreeFetchesRetryAcrossCommits) {
  KIV* k = kiv_open(db().c_str(), 1, 0, O_RDWR | O_CREAT, 0600);
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(put(k, "anchor", value_for("anchor", 0)), 0);
  kiv_close(k);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);

  pid_t writer = spawn([&] {
    KIV* w = kiv_open(db().c_str(), 0, 0, O_RDWR, 0);
    if (!w) return 10;
    for (int round = 1; std::chrono::steady_clock::now() < until; ++round) {
      if (kiv_transaction_start(w) != 0) return 11;
      for (int i = 0; i < 30; ++i) {
        std::string key = join("k", (round + i) % 60);
        if (i % 2 == 0) {
          kiv_delete(w, datum(key));
        } else if (put(w, key, value_for(key, round)) != 0) {
          return 12;
        }
      }
      if (put(w, "anchor", value_for("anchor", round)) != 0) return 13;
      if (kiv_transaction_commit(w) != 0) return 14;
    }
    return kiv_close(w) == 0 ? 0 : 15;
  });
  auto reader = [&] {
    KIV* r = kiv_open(db().c_str(), 0, 0, O_RDONLY, 0);
    if (!r) return 20;
    int fetches = 0;
    for (; std::chrono::steady_clock::now() < until; ++fetches) {
      std::optional<std::string> v = fetch(r, "anchor");
      if (!v) return kiv_error(r) == KIV_ERR_CORRUPT ? 21 : 22;
      if (!value_is_whole("anchor", *v)) return 23;
    }
    kiv_close(r);
    return fetches > 100 ? 0 : 24;
  };
  pid_t readers[] = {spawn(reader), spawn(reader)};
  for (pid_t r : readers) EXPECT_EQ(wait_status(r), 0);
  EXPECT_EQ(wait_status(writer), 0);
}

}  // namespace
