// libkiv between processes: concurrent writers and readers, a transaction's
// consistent view, and writers killed (SIGKILL) at random instants.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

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
