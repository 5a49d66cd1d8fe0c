// Commit latency of libkiv beside LMDB and SQLite, through their C
// interfaces: `kiv_commit ENGINE CHANGES COMMITS DIR` makes COMMITS commits
// of CHANGES new records each (random 16-byte keys, 100-byte values) in a
// new database in DIR, and prints one line: the engine, the changes per
// commit, and the mean, median and 99th percentile of a commit's time in
// microseconds, then the CPU time (user and system, microseconds) and the
// minor page faults of the process per commit. ENGINE is one of
//   kiv        a libkiv transaction per commit (durable at commit)
//   kiv-store  kiv_store calls outside a transaction, each its own commit
//              (CHANGES of them per commit)
//   lmdb       an LMDB write transaction per commit, synced (its default)
//   sqlite     a SQLite transaction per commit, WAL mode, synchronous=FULL
// COMMITS 0 only creates and closes the database: bench/kiv.sh counts the
// flushes of a run with strace and takes away those of such a run.
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kiv.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kiv_commit: %s\n", what.c_str());
  std::exit(1);
}

struct Records {
  std::mt19937_64 rng{42};
  std::string bytes(size_t len) {
    std::string s(len, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }
};

// An engine: begin, put, commit.
struct Engine {
  virtual ~Engine() = default;
  virtual void begin() = 0;
  virtual void put(const std::string& key, const std::string& value) = 0;
  virtual void commit() = 0;
};

Datum kd(const std::string& s) {
  return Datum{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), s.size()};
}

class Kiv : public Engine {
 public:
  Kiv(const std::string& path, bool transactions) : tx_(transactions) {
    k_ = kiv_open(path.c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
    if (!k_) die("cannot create " + path);
  }
  ~Kiv() override { kiv_close(k_); }
  void begin() override {
    if (tx_ && kiv_transaction_start(k_) != 0) die(kiv_errorstr(k_));
  }
  void put(const std::string& key, const std::string& value) override {
    if (kiv_store(k_, kd(key), kd(value), KIV_INSERT) != 0) die(kiv_errorstr(k_));
  }
  void commit() override {
    if (tx_ && kiv_transaction_commit(k_) != 0) die(kiv_errorstr(k_));
  }

 private:
  KIV* k_;
  bool tx_;
};

class Lmdb : public Engine {
 public:
  explicit Lmdb(const std::string& dir) {
    MDB_txn* t = nullptr;
    if (mdb_env_create(&env_) != 0 || mdb_env_set_mapsize(env_, size_t{1} << 30) != 0 ||
        mdb_env_open(env_, dir.c_str(), 0, 0600) != 0 || mdb_txn_begin(env_, nullptr, 0, &t) != 0 ||
        mdb_dbi_open(t, nullptr, 0, &dbi_) != 0 || mdb_txn_commit(t) != 0)
      die("cannot open the LMDB environment " + dir);
  }
  ~Lmdb() override { mdb_env_close(env_); }
  void begin() override {
    if (mdb_txn_begin(env_, nullptr, 0, &txn_) != 0) die("mdb_txn_begin");
  }
  void put(const std::string& key, const std::string& value) override {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    if (mdb_put(txn_, dbi_, &k, &v, MDB_NOOVERWRITE) != 0) die("mdb_put");
  }
  void commit() override {
    if (mdb_txn_commit(txn_) != 0) die("mdb_txn_commit");
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* txn_ = nullptr;
};

class Sqlite : public Engine {
 public:
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) die("cannot open " + path);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=FULL");
    exec("CREATE TABLE kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    if (sqlite3_prepare_v2(db_, "INSERT INTO kv VALUES (?, ?)", -1, &insert_, nullptr) != SQLITE_OK)
      die(sqlite3_errmsg(db_));
  }
  ~Sqlite() override {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  void begin() override { exec("BEGIN"); }
  void put(const std::string& key, const std::string& value) override {
    sqlite3_bind_blob(insert_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) die(sqlite3_errmsg(db_));
    sqlite3_reset(insert_);
  }
  void commit() override { exec("COMMIT"); }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

std::unique_ptr<Engine> make(const std::string& engine, const std::string& dir) {
  if (engine == "kiv") return std::make_unique<Kiv>(dir + "/commit.kiv", true);
  if (engine == "kiv-store") return std::make_unique<Kiv>(dir + "/commit.kiv", false);
  if (engine == "lmdb") return std::make_unique<Lmdb>(dir);
  if (engine == "sqlite") return std::make_unique<Sqlite>(dir + "/commit.sqlite");
  die("unknown engine " + engine);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: kiv_commit kiv|kiv-store|lmdb|sqlite CHANGES COMMITS DIR");
  const std::string engine = argv[1];
  const int changes = std::atoi(argv[2]), commits = std::atoi(argv[3]);
  if (changes < 1 || commits < 0) die("CHANGES must be at least 1, COMMITS at least 0");
  Records r;
  std::vector<std::string> keys, values;
  for (int i = 0; i < changes * commits; ++i) {
    keys.push_back(r.bytes(16));
    values.push_back(r.bytes(100));
  }
  std::vector<double> us;
  struct rusage before {
  }, after{};
  {
    std::unique_ptr<Engine> e = make(engine, argv[4]);
    getrusage(RUSAGE_SELF, &before);
    for (int c = 0; c < commits; ++c) {
      auto start = std::chrono::steady_clock::now();
      e->begin();
      for (int i = c * changes; i < (c + 1) * changes; ++i) e->put(keys[i], values[i]);
      e->commit();
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
    }
    getrusage(RUSAGE_SELF, &after);
  }
  if (us.empty()) return 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
               seconds(before.ru_stime);
  double faults = static_cast<double>(after.ru_minflt - before.ru_minflt);
  double mean = 0;
  for (double u : us) mean += u / static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  std::printf("%s %d %.0f %.0f %.0f %.0f %.1f\n", engine.c_str(), changes, mean, us[us.size() / 2],
              us[std::min(us.size() - 1, us.size() * 99 / 100)], cpu * 1e6 / commits,
              faults / commits);
  return 0;
}
