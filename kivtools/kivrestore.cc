// kivrestore - create a new key-value database from dump text.
//
// Reads the dump text that kivdump (or kivhdr dump) writes from standard
// input and stores its records, one at a time and in the order read, in a
// database that this run creates: an existing file is never written to.
// Each record is stored insert-only as soon as it has been read, so a key
// that occurs twice ends the run. The run holds the new database's
// whole-database lock, so that no store takes a lock of its own. The first failure ends the run at
// once; the records stored before it stay in the new database.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "dumptext.h"
#include "kept_open.h"
#include "kiv.h"
#include "progress.h"
#include "util/standard_fds.h"
#include "util/version.h"

// The record in hand; its bytes were allocated by the reader.
struct record {
  Datum key{nullptr, 0};
  Datum value{nullptr, 0};
  record() = default;
  record(const record&) = delete;
  record& operator=(const record&) = delete;
  ~record() {
    std::free(key.bytes);
    std::free(value.bytes);
  }
};

// The new database. A failure after the open ends the run without closing
// it; the end of the process releases it and the file stays as it is
// (kept_open() tells a sanitizer build's leak checker so).
static KIV* db = nullptr;

int main(int argc, char** argv) {
  util::open_standard_fds();
  if (util::version_requested(argc, argv)) return util::print_version("kivrestore");
  if (argc < 2) {
    std::printf("Usage: %s dbname < kivdump_output\n", argc > 0 ? argv[0] : "kivrestore");
    return 1;
  }
  const char* dbname = argv[1];

  db = kept_open(kiv_open(dbname, 0, KIV_DEFAULT, O_RDWR | O_CREAT | O_EXCL, 0666));
  if (db == nullptr) {
    std::perror("kiv_open");
    std::fprintf(stderr, "Failed to open %s\n", dbname);
    return 1;
  }

  // The new database is this run's alone: holding the whole-database lock
  // spares every store its own lock calls. Each store still commits at once.
  if (kiv_lockall(db) != 0) {
    std::fprintf(stderr, "KIV error: %s\n", kiv_errorstr(db));
    return 1;
  }

  // The reader's buffer is the only memory the run holds besides the
  // record in hand.
  dump_reader in(STDIN_FILENO);
  progress_line progress(dbname, STDIN_FILENO);
  for (;;) {
    record r;
    switch (in.read_record(&r.key, &r.value)) {
      case read_outcome::end:
        progress.finish();
        if (kiv_close(db) != 0) {
          std::fputs("Error closing kiv\n", stderr);
          return 1;
        }
        return 0;
      case read_outcome::malformed:
        // Malformed text speaks through the status; a failed read is said.
        progress.finish();
        if (in.error() != 0) {
          errno = in.error();
          std::perror("kivrestore: read standard input");
        }
        return 1;
      case read_outcome::record:
        if (kiv_store(db, r.key, r.value, KIV_INSERT) != 0) {
          progress.finish();
          std::fprintf(stderr, "KIV error: %s\n", kiv_errorstr(db));
          return 1;
        }
        progress.tick();
        break;
    }
  }
}
