// Keeps changing a database until it is killed, each change one transaction
// that adds and removes items and sets the count record to match (see
// backup_support.h). Prints "ready" once the first change is committed.
//
// usage: backup_writer <database> <seed>
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "backup_support.h"
#include "kiv.h"
#include "kiv_records.h"

namespace {

[[noreturn]] void die(KIV* db, const char* what) {
  fprintf(stderr, "backup_writer: %s: %s\n", what, kiv_errorstr(db));
  exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: backup_writer <database> <seed>\n", stderr);
    return 2;
  }
  KIV* db = kiv_open(argv[1], 0, KIV_DEFAULT, O_RDWR, 0);
  if (db == nullptr) {
    perror(argv[1]);
    return 1;
  }
  std::mt19937 rng(static_cast<unsigned>(strtoul(argv[2], nullptr, 10)));
  std::set<long> items;  // what the database holds; this is its only writer
  long next = 0;
  for (bool first = true;; first = false) {
    if (kiv_transaction_start(db) != 0) die(db, "transaction start");
    const int changes = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < changes; i++) {
      if (items.size() < 50 || (items.size() < 400 && rng() % 2 == 0)) {
        if (kiv_store(db, harness::datum(backup_support::item_key(next)),
                      harness::datum(backup_support::item_value(next)), KIV_INSERT) != 0)
          die(db, "insert");
        items.insert(next++);
      } else {
        auto victim = std::next(items.begin(), static_cast<long>(rng() % items.size()));
        if (kiv_delete(db, harness::datum(backup_support::item_key(*victim))) != 0)
          die(db, "delete");
        items.erase(victim);
      }
    }
    if (kiv_store(db, harness::datum("count"), harness::datum(std::to_string(items.size())),
                  KIV_REPLACE) != 0)
      die(db, "count");
    if (kiv_transaction_commit(db) != 0) die(db, "commit");
    if (first) {
      puts("ready");
      fflush(stdout);
    }
  }
}
