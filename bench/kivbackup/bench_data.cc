// Makes the records of the kivbackup benchmark, the same for every peer: a
// given number of records with 16-byte random keys and 100-byte random
// values, drawn from a seeded generator.
//
//   kivbackup_bench_data kiv <count> <seed> <hash size> <database>
//       creates a kiv database holding the records
//   kivbackup_bench_data lmdb <count> <seed>
//       writes them as mdb_load input (printable hex) to standard output
//   kivbackup_bench_data sql <count> <seed>
//       writes SQL that creates table kv(k, v) holding them
#include <fcntl.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>

#include "kiv.h"

namespace {

constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 100;

// The current record, and the step to the next one.
class Records {
 public:
  explicit Records(unsigned long seed) : rng_(seed) {}
  void next() {
    fill(key.data(), key.size());
    fill(value.data(), value.size());
  }
  std::array<unsigned char, kKeySize> key{};
  std::array<unsigned char, kValueSize> value{};

 private:
  void fill(unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t r = rng_();
      memcpy(p + i, &r, std::min<size_t>(8, n - i));
    }
  }
  std::mt19937_64 rng_;
};

void put_hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    putchar(digits[p[i] >> 4]);
    putchar(digits[p[i] & 15]);
  }
}

int make_kiv(long count, Records& records, int hash_size, const char* name) {
  KIV* db = kiv_open(name, hash_size, KIV_DEFAULT, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (db == nullptr) {
    perror(name);
    return 1;
  }
  if (kiv_lockall(db) != 0) {
    fprintf(stderr, "%s: cannot lock: %s\n", name, kiv_errorstr(db));
    return 1;
  }
  for (long i = 0; i < count; i++) {
    records.next();
    Datum key{records.key.data(), records.key.size()};
    Datum value{records.value.data(), records.value.size()};
    if (kiv_store(db, key, value, KIV_INSERT) != 0) {
      fprintf(stderr, "%s: cannot store record %ld: %s\n", name, i, kiv_errorstr(db));
      return 1;
    }
  }
  kiv_unlockall(db);
  return kiv_close(db) == 0 ? 0 : 1;
}

void write_lmdb(long count, Records& records) {
  // The map must hold the records with room for the B-tree around them.
  printf("VERSION=3\nformat=bytevalue\ntype=btree\nmapsize=%ld\nHEADER=END\n",
         static_cast<long>((count + 1000) * 512));
  for (long i = 0; i < count; i++) {
    records.next();
    putchar(' ');
    put_hex(records.key.data(), records.key.size());
    fputs("\n ", stdout);
    put_hex(records.value.data(), records.value.size());
    putchar('\n');
  }
  puts("DATA=END");
}

void write_sql(long count, Records& records) {
  puts("PRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\nBEGIN;");
  puts("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;");
  for (long i = 0; i < count; i++) {
    records.next();
    fputs("INSERT INTO kv VALUES(X'", stdout);
    put_hex(records.key.data(), records.key.size());
    fputs("',X'", stdout);
    put_hex(records.value.data(), records.value.size());
    puts("');");
  }
  puts("COMMIT;");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fputs("usage: kivbackup_bench_data kiv|lmdb|sql <count> <seed> [<hash size> <database>]\n",
          stderr);
    return 2;
  }
  const std::string_view kind = argv[1];
  const long count = strtol(argv[2], nullptr, 10);
  Records records(strtoul(argv[3], nullptr, 10));
  if (kind == "kiv" && argc == 6)
    return make_kiv(count, records, static_cast<int>(strtol(argv[4], nullptr, 10)), argv[5]);
  if (kind == "lmdb") {
    write_lmdb(count, records);
    return 0;
  }
  if (kind == "sql") {
    write_sql(count, records);
    return 0;
  }
  fprintf(stderr, "kivbackup_bench_data: unknown kind %s or missing arguments\n", argv[1]);
  return 2;
}
