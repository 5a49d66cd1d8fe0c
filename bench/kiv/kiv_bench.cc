// libkiv side by side with LMDB and gdbm, through their C interfaces:
// 1,000,000 records (KIV_BENCH_RECORDS to change it) with random 16-byte
// keys and 100-byte values. Each engine loads the records one call each
// (kiv with its locks on, LMDB with one unsynced write transaction per
// record, gdbm plain), then in one transaction (kiv and LMDB, both synced at
// commit), fetches every key in random order, and traverses everything. The
// file size after the one-call-each load is reported as a counter.
// KIV_BENCH_DIR names a folder to keep the databases in.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gdbm.h>
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kiv.h"

namespace {

namespace fs = std::filesystem;

struct Data {
  size_t n;
  std::vector<std::string> keys, values;
  std::vector<size_t> order;  // a random order for the fetches
  fs::path dir;
};

Data& data() {
  static Data d = [] {
    Data x;
    const char* env = std::getenv("KIV_BENCH_RECORDS");
    x.n = env ? std::strtoul(env, nullptr, 10) : 1000000;
    std::mt19937_64 rng(42);
    auto random_bytes = [&](size_t len) {
      std::string s(len, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      return s;
    };
    for (size_t i = 0; i < x.n; ++i) {
      x.keys.push_back(random_bytes(16));
      x.values.push_back(random_bytes(100));
      x.order.push_back(i);
    }
    std::shuffle(x.order.begin(), x.order.end(), rng);
    // KIV_BENCH_DIR keeps the databases, so that a later run with a filter
    // can time fetches and traversals of the ones loaded before.
    const char* keep = std::getenv("KIV_BENCH_DIR");
    x.dir = keep ? fs::path(keep)
                 : fs::temp_directory_path() / ("kiv-bench-" + std::to_string(getpid()));
    fs::create_directories(x.dir);
    return x;
  }();
  return d;
}

std::string file(const std::string& name) { return (data().dir / name).string(); }

Datum kd(const std::string& s) {
  return Datum{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), s.size()};
}
MDB_val mval(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
datum gval(const std::string& s) {
  return datum{const_cast<char*>(s.data()), static_cast<int>(s.size())};
}

uint64_t size_of(const fs::path& p) {
  if (fs::is_directory(p)) {
    uint64_t total = 0;
    for (const auto& e : fs::directory_iterator(p)) total += fs::file_size(e.path());
    return total;
  }
  return fs::file_size(p);
}

void finish(benchmark::State& state, const std::string& what) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * data().n));
  if (!what.empty())
    state.counters["file_MB"] = static_cast<double>(size_of(what)) / (1024.0 * 1024.0);
}

// Databases are made as the tools make them: with the default hash size,
// from which the table grows.
int kiv_hash() { return 0; }

// ---- kiv

void kiv_insert_each(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    fs::remove(file("each.kiv"));
    KIV* k = kiv_open(file("each.kiv").c_str(), kiv_hash(), 0, O_RDWR | O_CREAT, 0600);
    for (size_t i = 0; i < d.n; ++i)
      if (kiv_store(k, kd(d.keys[i]), kd(d.values[i]), KIV_INSERT) != 0)
        state.SkipWithError(kiv_errorstr(k));
    kiv_close(k);
  }
  finish(state, file("each.kiv"));
}

void kiv_insert_tx(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    fs::remove(file("tx.kiv"));
    KIV* k = kiv_open(file("tx.kiv").c_str(), kiv_hash(), 0, O_RDWR | O_CREAT, 0600);
    kiv_transaction_start(k);
    for (size_t i = 0; i < d.n; ++i) kiv_store(k, kd(d.keys[i]), kd(d.values[i]), KIV_INSERT);
    if (kiv_transaction_commit(k) != 0) state.SkipWithError(kiv_errorstr(k));
    kiv_close(k);
  }
  finish(state, file("tx.kiv"));
}

void kiv_fetch(benchmark::State& state, bool one_lock) {
  Data& d = data();
  KIV* k = kiv_open(file("each.kiv").c_str(), 0, 0, O_RDONLY, 0);
  for (auto _ : state) {
    if (one_lock) kiv_lockall_read(k);
    for (size_t i : d.order) {
      Datum v = kiv_fetch(k, kd(d.keys[i]));
      if (!v.bytes || v.length != 100) state.SkipWithError("record missing");
      std::free(v.bytes);
    }
    if (one_lock) kiv_unlockall_read(k);
  }
  kiv_close(k);
  finish(state, "");
}

// A full traversal checks, after its pass, how the records hang in the
// bucket table. Without `checked` the callback stops the pass at the last
// record, before that check: the pass alone, for comparison. A traversal on
// a handle just opened is what kivdump makes; `warm` traverses once on the
// same handle before the timing (for kiv the same work again: it reads the
// file with pread, not through pages mapped by the first pass; for LMDB
// the pages are then mapped).
struct Sum {
  uint64_t bytes = 0, left = 0;
};
int kiv_sum(KIV* k, bool checked) {
  Sum sum{0, checked ? 0 : data().n};
  auto fn = [](KIV*, Datum key, Datum value, void* p) {
    auto* s = static_cast<Sum*>(p);
    s->bytes += key.length + value.length;
    return s->left != 0 && --s->left == 0 ? 1 : 0;
  };
  int n = kiv_traverse_read(k, fn, &sum);
  benchmark::DoNotOptimize(sum.bytes);
  return n;
}

void kiv_traverse(benchmark::State& state, bool checked, bool warm) {
  KIV* k = kiv_open(file("each.kiv").c_str(), 0, 0, O_RDONLY, 0);
  if (warm) kiv_sum(k, checked);
  for (auto _ : state)
    if (kiv_sum(k, checked) != static_cast<int>(data().n)) state.SkipWithError("wrong count");
  kiv_close(k);
  finish(state, "");
}

// ---- LMDB

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  Lmdb(const std::string& dir, unsigned flags) {
    fs::create_directories(dir);
    MDB_txn* t = nullptr;
    if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t{8} << 30) != 0 ||
        mdb_env_open(env, dir.c_str(), flags, 0600) != 0 ||
        mdb_txn_begin(env, nullptr, flags & MDB_RDONLY, &t) != 0 ||
        mdb_dbi_open(t, nullptr, 0, &dbi) != 0 || mdb_txn_commit(t) != 0) {
      std::fprintf(stderr, "cannot open the LMDB environment %s\n", dir.c_str());
      std::exit(1);
    }
  }
  ~Lmdb() { mdb_env_close(env); }
};

void lmdb_insert_each(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    fs::remove_all(file("each.lmdb"));
    Lmdb db(file("each.lmdb"), MDB_NOSYNC);
    for (size_t i = 0; i < d.n; ++i) {
      MDB_txn* t;
      mdb_txn_begin(db.env, nullptr, 0, &t);
      MDB_val k = mval(d.keys[i]), v = mval(d.values[i]);
      if (mdb_put(t, db.dbi, &k, &v, MDB_NOOVERWRITE) != 0) state.SkipWithError("mdb_put");
      mdb_txn_commit(t);
    }
  }
  finish(state, file("each.lmdb"));
}

void lmdb_insert_tx(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    fs::remove_all(file("tx.lmdb"));
    Lmdb db(file("tx.lmdb"), 0);
    MDB_txn* t;
    mdb_txn_begin(db.env, nullptr, 0, &t);
    for (size_t i = 0; i < d.n; ++i) {
      MDB_val k = mval(d.keys[i]), v = mval(d.values[i]);
      mdb_put(t, db.dbi, &k, &v, MDB_NOOVERWRITE);
    }
    if (mdb_txn_commit(t) != 0) state.SkipWithError("mdb_txn_commit");
  }
  finish(state, file("tx.lmdb"));
}

void lmdb_fetch(benchmark::State& state) {
  Data& d = data();
  Lmdb db(file("each.lmdb"), MDB_RDONLY);
  for (auto _ : state) {
    MDB_txn* t;
    mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &t);
    for (size_t i : d.order) {
      MDB_val k = mval(d.keys[i]), v;
      if (mdb_get(t, db.dbi, &k, &v) != 0 || v.mv_size != 100) state.SkipWithError("missing");
      benchmark::DoNotOptimize(v.mv_data);
    }
    mdb_txn_abort(t);
  }
  finish(state, "");
}

size_t lmdb_sum(Lmdb& db) {
  MDB_txn* t;
  MDB_cursor* c;
  mdb_txn_begin(db.env, nullptr, MDB_RDONLY, &t);
  mdb_cursor_open(t, db.dbi, &c);
  MDB_val k, v;
  size_t count = 0;
  uint64_t bytes = 0;
  while (mdb_cursor_get(c, &k, &v, MDB_NEXT) == 0) {
    bytes += k.mv_size + v.mv_size;
    ++count;
  }
  benchmark::DoNotOptimize(bytes);
  mdb_cursor_close(c);
  mdb_txn_abort(t);
  return count;
}

void lmdb_traverse(benchmark::State& state, bool warm) {
  Lmdb db(file("each.lmdb"), MDB_RDONLY);
  if (warm) lmdb_sum(db);
  for (auto _ : state)
    if (lmdb_sum(db) != data().n) state.SkipWithError("wrong count");
  finish(state, "");
}

// ---- gdbm

void gdbm_insert_each(benchmark::State& state) {
  Data& d = data();
  for (auto _ : state) {
    fs::remove(file("each.gdbm"));
    GDBM_FILE g = gdbm_open(file("each.gdbm").c_str(), 0, GDBM_NEWDB, 0600, nullptr);
    for (size_t i = 0; i < d.n; ++i)
      if (gdbm_store(g, gval(d.keys[i]), gval(d.values[i]), GDBM_INSERT) != 0)
        state.SkipWithError("gdbm_store");
    gdbm_close(g);
  }
  finish(state, file("each.gdbm"));
}

void gdbm_fetch(benchmark::State& state) {
  Data& d = data();
  GDBM_FILE g = gdbm_open(file("each.gdbm").c_str(), 0, GDBM_READER, 0, nullptr);
  for (auto _ : state) {
    for (size_t i : d.order) {
      datum v = gdbm_fetch(g, gval(d.keys[i]));
      if (!v.dptr || v.dsize != 100) state.SkipWithError("missing");
      std::free(v.dptr);
    }
  }
  gdbm_close(g);
  finish(state, "");
}

void gdbm_traverse(benchmark::State& state) {
  GDBM_FILE g = gdbm_open(file("each.gdbm").c_str(), 0, GDBM_READER, 0, nullptr);
  for (auto _ : state) {
    size_t count = 0;
    uint64_t bytes = 0;
    datum k = gdbm_firstkey(g);
    while (k.dptr) {
      datum v = gdbm_fetch(g, k);
      bytes += static_cast<uint64_t>(k.dsize + v.dsize);
      std::free(v.dptr);
      datum next = gdbm_nextkey(g, k);
      std::free(k.dptr);
      k = next;
      ++count;
    }
    benchmark::DoNotOptimize(bytes);
    if (count != data().n) state.SkipWithError("wrong count");
  }
  gdbm_close(g);
  finish(state, "");
}

void one_run(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(kiv_insert_each)->Apply(one_run);
BENCHMARK(lmdb_insert_each)->Apply(one_run);
BENCHMARK(gdbm_insert_each)->Apply(one_run);
BENCHMARK(kiv_insert_tx)->Apply(one_run);
BENCHMARK(lmdb_insert_tx)->Apply(one_run);
BENCHMARK_CAPTURE(kiv_fetch, lock_per_call, false)->Apply(one_run);
BENCHMARK_CAPTURE(kiv_fetch, under_lockall_read, true)->Apply(one_run);
BENCHMARK(lmdb_fetch)->Apply(one_run);
BENCHMARK(gdbm_fetch)->Apply(one_run);
BENCHMARK_CAPTURE(kiv_traverse, checked, true, false)->Apply(one_run);
BENCHMARK_CAPTURE(kiv_traverse, pass_only, false, false)->Apply(one_run);
BENCHMARK_CAPTURE(lmdb_traverse, fresh, false)->Apply(one_run);
BENCHMARK_CAPTURE(kiv_traverse, warm_checked, true, true)->Apply(one_run);
BENCHMARK_CAPTURE(kiv_traverse, warm_pass_only, false, true)->Apply(one_run);
BENCHMARK_CAPTURE(lmdb_traverse, warm, true)->Apply(one_run);
BENCHMARK(gdbm_traverse)->Apply(one_run);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  data();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!std::getenv("KIV_BENCH_DIR")) fs::remove_all(data().dir);
  return 0;
}
