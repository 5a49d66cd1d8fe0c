// kivbackup - keep a backup copy beside each kiv database, and check
// databases, restoring from the backup any that can no longer be read.
//
// Every copy is written into "<target>.tmp" through libkiv, flushed with
// fdatasync, opened again and counted, and only then moved over the target
// with rename(2), so that the target is at every moment either the previous
// complete copy or the new complete copy. A restore is the same copy run from
// the backup to the database.
//
// usage: kivbackup [-hvlr] [-s suffix] [-n hashsize] <fname...>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "kiv.h"
#include "progress.h"
#include "util/standard_fds.h"
#include "util/version.h"

namespace {

void usage() {
  puts("Usage: kivbackup [options] <fname...>\n");
  puts("   -h            this help message");
  puts("   -s suffix     set the backup suffix");
  puts("   -v            verify mode (restore if corrupt)");
  puts("   -n hashsize   set the new hash size for the backup");
  puts("   -l            open without locking to back up mutex dbs");
  puts("   -r            open with read only locking");
}

// Closes a database when its owner goes out of scope; reset() closes it
// earlier where the order of closing matters.
struct kiv_closer {
  void operator()(KIV* kiv) const { kiv_close(kiv); }
};
using kiv_handle = std::unique_ptr<KIV, kiv_closer>;

// Set by copy_record when an insert fails; cleared before each copying
// traversal.
bool copy_failed = false;
// The progress of the copying traversal under way.
progress_line* copy_progress = nullptr;

std::string join_names(std::string_view first, std::string_view second) {
  try {
    std::string joined;
    joined.reserve(first.size() + second.size() + 1);
    joined.append(first).append(second);
    return joined;
  } catch (const std::bad_alloc&) {
    fputs("Out of memory!\n", stderr);
    exit(1);
  }
}

// The library's messages go to standard output as they are, whatever their
// level, and at once.
__attribute__((format(printf, 3, 4))) void log_to_stdout(KIV* kiv, enum kiv_log_level level,
                                                         const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  fflush(stdout);
}

const struct kiv_logging_context log_ctx = {log_to_stdout, nullptr};

int count_records(KIV* kiv, Datum key, Datum value, void* private_data) { return 0; }

// Counts with a progress line; private_data is the progress_line.
int count_with_progress(KIV* kiv, Datum key, Datum value, void* private_data) {
  static_cast<progress_line*>(private_data)->tick();
  return 0;
}

// private_data is the database being written.
int copy_record(KIV* kiv, Datum key, Datum value, void* private_data) {
  KIV* copy = static_cast<KIV*>(private_data);
  if (kiv_store(copy, key, value, KIV_INSERT) != 0) {
    fprintf(stderr, "Failed to insert into %s\n", kiv_name(copy));
    copy_failed = true;
    return 1;
  }
  if (copy_progress) copy_progress->tick();
  return 0;
}

// A backup is due when the database is newer, to the second, than its backup
// or has none. A database that cannot be examined is left alone.
bool needs_backup(const char* name, const char* backup_name) {
  struct stat db_st {};
  struct stat bak_st {};
  if (stat(name, &db_st) != 0) return false;
  if (stat(backup_name, &bak_st) != 0) return true;
  return db_st.st_mtime > bak_st.st_mtime;
}

// Keeps the file under `name` beside it as "<name>.damaged", or
// "<name>.damaged.<n>" when that exists, by a second link: the rename of a
// restore then replaces the name but not the damaged file, from which
// `kivdump -e` may still rescue records newer than the backup. A name that
// holds no file needs nothing kept. False (with a message) when it cannot be
// kept.
bool keep_damaged(const char* name) {
  struct stat st {};
  if (lstat(name, &st) != 0) return true;
  const std::string base = join_names(name, ".damaged");
  for (int n = 0; n < 1000; n++) {
    std::string suffix = ".";  // appended: GCC 12 at -O3 misreads "." + to_string
    suffix += std::to_string(n);
    const std::string kept = n == 0 ? base : join_names(base, suffix);
    if (link(name, kept.c_str()) == 0) {
      fprintf(stderr, "kivbackup: kept the damaged %s as %s\n", name, kept.c_str());
      return true;
    }
    if (errno != EEXIST) {
      perror(kept.c_str());
      return false;
    }
  }
  fprintf(stderr, "kivbackup: no free name to keep the damaged %s\n", name);
  return false;
}

// Copies the database `old_name` into a new file that ends up as `new_name`.
// Returns 0 on success, 1 on failure; `new_name` is touched only by the final
// rename. A restore (`restore`) keeps the file it replaces.
int backup_copy(const char* old_name, const char* new_name, int hash_size, bool nolock,
                bool readonly, bool restore = false) {
  const std::string tmp = join_names(new_name, ".tmp");
  const char* tmp_name = tmp.c_str();

  struct stat st {};
  if (stat(old_name, &st) != 0) {
    perror(old_name);
    return 1;
  }

  // Write access is asked for although nothing is written: transactions and
  // locks on the source need it.
  kiv_handle source(
      kiv_open_ex(old_name, 0, nolock ? KIV_NOLOCK : KIV_DEFAULT, O_RDWR, 0, &log_ctx, nullptr));
  if (!source) {
    printf("Failed to open %s\n", old_name);
    return 1;
  }

  // A temporary file left behind by an interrupted run goes.
  unlink(tmp_name);

  if (hash_size == 0) hash_size = kiv_hash_size(source.get());
  kiv_handle copy(kiv_open_ex(tmp_name, hash_size, KIV_DEFAULT, O_RDWR | O_CREAT | O_EXCL,
                              st.st_mode & 0777, &log_ctx, nullptr));
  if (!copy) {
    perror(tmp_name);
    return 1;
  }

  // From here on no half-written copy may stay behind.
  auto discard = [&] {
    source.reset();
    copy.reset();
    unlink(tmp_name);
    return 1;
  };

  // The source holds still while it is read: under a shared lock with -r,
  // otherwise inside a transaction, which shows one state of the database.
  if (readonly ? kiv_lockall_read(source.get()) != 0 : kiv_transaction_start(source.get()) != 0) {
    puts(readonly ? "Failed to obtain read only lock on old kiv"
                  : "Failed to start transaction on db");
    return discard();
  }
  if (kiv_lockall(copy.get()) != 0) {
    puts("Failed to lock backup kiv");
    return discard();
  }
  // The copy is loaded in one transaction of its own, so that the records
  // go in without a commit each and reach the file in one commit at the
  // end. Nobody else uses the temporary file, and a run that fails removes
  // it, so nothing is lost by committing once.
  if (kiv_transaction_start(copy.get()) != 0) {
    puts("Failed to lock backup kiv");
    return discard();
  }
  copy_failed = false;
  progress_line progress(old_name);
  copy_progress = &progress;
  const int copied =
      (readonly ? kiv_traverse_read : kiv_traverse)(source.get(), copy_record, copy.get());
  copy_progress = nullptr;
  progress.finish();
  if (copied < 0 || copy_failed || kiv_transaction_commit(copy.get()) != 0) {
    fprintf(stderr, "failed to copy %s\n", old_name);
    return discard();
  }

  // Ends the shared lock or the transaction, in which nothing was written.
  source.reset();
  kiv_unlockall(copy.get());

  // A copy that may not have reached the disk must not replace a good one:
  // after a crash the old backup would be gone and the new one damaged.
  if (fdatasync(kiv_fd(copy.get())) != 0) {
    fputs("failed to fsync backup file\n", stderr);
    return discard();
  }
  copy.reset();

  kiv_handle reopened(kiv_open_ex(tmp_name, 0, KIV_DEFAULT, O_RDONLY, 0, &log_ctx, nullptr));
  if (!reopened) {
    const int open_errno = errno;
    fprintf(stderr, "failed to reopen %s\n", tmp_name);
    unlink(tmp_name);
    errno = open_errno;
    perror(tmp_name);
    return 1;
  }
  if (kiv_traverse(reopened.get(), count_records, nullptr) != copied) {
    fprintf(stderr, "failed to copy %s\n", old_name);
    reopened.reset();
    unlink(tmp_name);
    return 1;
  }
  reopened.reset();

  if (restore && !keep_damaged(new_name)) {
    unlink(tmp_name);
    return 1;
  }

  // Replaces the old copy in one step. On failure the complete, recounted
  // copy stays under the temporary name.
  if (rename(tmp_name, new_name) != 0) {
    perror(new_name);
    return 1;
  }
  return 0;
}

// Reads a whole command-line number, decimal digits with an optional minus,
// within [low, high]; false for anything else (blanks, trailing text, out of
// range).
bool parse_number(const char* text, long low, long high, int& out) {
  if (text == nullptr) return false;
  const char first = *text == '-' ? text[1] : *text;
  if (first < '0' || first > '9') return false;  // no blank, no plus, digits after a minus
  errno = 0;
  char* end = nullptr;
  const long n = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < low || n > high) return false;
  out = static_cast<int>(n);
  return true;
}

// Standard output may sit on a full disk or a closed pipe: a report that did
// not arrive whole is a failure.
int flushed(int status) {
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("kivbackup: write to standard output");
    return 1;
  }
  return status;
}

// Counts the records of a database; a negative result means it cannot be
// opened or read through.
int verify_count(const char* name) {
  kiv_handle db(kiv_open_ex(name, 0, KIV_DEFAULT, O_RDONLY, 0, &log_ctx, nullptr));
  if (!db) return -1;
  progress_line progress(name);
  return kiv_traverse(db.get(), count_with_progress, &progress);
}

}  // namespace

int main(int argc, char** argv) {
  util::open_standard_fds();
  const char* suffix = ".bak";
  bool verify = false;
  int hash_size = 0;
  bool nolock = false;
  bool readonly = false;

  int opt;
  while ((opt = getopt_long(argc, argv, "vhs:n:lr", util::version_long_options, nullptr)) != -1) {
    switch (opt) {
      case util::version_option:
        return util::print_version("kivbackup");
      case 'h':
        usage();
        return flushed(0);
      case 's':
        suffix = optarg;
        break;
      case 'v':
        verify = true;
        break;
      case 'n':
        // A bad number must not silently pick some other hash size.
        // A negative one is handed on: the library refuses it.
        if (!parse_number(optarg, INT_MIN, INT_MAX, hash_size)) {
          fprintf(stderr, "kivbackup: invalid hash size '%s'\n", optarg);
          usage();
          return 1;
        }
        break;
      case 'l':
        nolock = true;
        break;
      case 'r':
        readonly = true;
        break;
      default:
        // getopt has reported the option; the rest of the line still counts.
        break;
    }
  }
  if (optind >= argc) {
    usage();
    return flushed(1);
  }

  int status = 0;
  for (int i = optind; i < argc; i++) {
    const char* name = argv[i];
    const std::string backup_name = join_names(name, suffix);
    if (verify) {
      const int count = verify_count(name);
      if (count >= 0) {
        printf("%s : %d records\n", name, count);
      } else if (struct stat st{}; lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        // A FIFO, a device or a directory is no damaged database: leave it.
        fprintf(stderr, "kivbackup: %s: not a regular file\n", name);
        status = 1;
      } else {
        printf("restoring %s\n", name);
        if (backup_copy(backup_name.c_str(), name, 0, false, false, true) != 0) status = 1;
      }
    } else if (needs_backup(name, backup_name.c_str())) {
      if (backup_copy(name, backup_name.c_str(), hash_size, nolock, readonly) != 0) status = 1;
    }
  }
  return flushed(status);
}
