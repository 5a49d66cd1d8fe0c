// Where the time of a kivbackup copy goes: the steps of one copy, made the
// way kivbackup makes them, each timed on its own.
//
//   kivbackup_bench_parts <database> <scratch name>
//
// prints one line per part, with its CPU time (user and system) and wall
// time in seconds:
//
//   traversal   the source read through inside a transaction, nothing done
//               with the records
//   copy        the same traversal storing every record insert-only into a
//               new database made with the source's hash size, under its
//               whole-database lock and in one transaction
//   commit      the commit of that transaction and the unlock
//   flush       fdatasync of the new file
//   recount     the new file closed, opened again read-only and counted
//   presized    for comparison, the copy (with its commit) into a database
//               whose table is made as large as the record count at once:
//               the load without any bucket split
//
// The load itself is the copy less the traversal. The scratch name and the
// name with ".presized" appended are removed before and after.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "kiv.h"

namespace {

struct clock_reading {
  double cpu;
  double wall;
};

clock_reading now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto seconds = [](timeval tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return {seconds(ru.ru_utime) + seconds(ru.ru_stime), wall};
}

// Prints the time since `start` under `what` and returns the new start.
clock_reading report(const char* what, clock_reading start) {
  const clock_reading end = now();
  std::printf("  %-10s cpu %7.3f s  wall %7.3f s\n", what, end.cpu - start.cpu,
              end.wall - start.wall);
  return now();
}

int count_record(KIV*, Datum, Datum, void*) { return 0; }

int store_record(KIV*, Datum key, Datum value, void* copy) {
  return kiv_store(static_cast<KIV*>(copy), key, value, KIV_INSERT) == 0 ? 0 : 1;
}

bool fail(const char* what, KIV* kiv) {
  std::fprintf(stderr, "kivbackup_bench_parts: %s: %s\n", what,
               kiv != nullptr ? kiv_errorstr(kiv) : "no handle");
  return false;
}

// Copies `source` into a new database `name` of hash size `hash_size` the
// way kivbackup does, timing its parts when `timed`. Returns the number of
// records copied, or -1.
int copy_into(KIV* source, const std::string& name, int hash_size, bool timed) {
  unlink(name.c_str());
  clock_reading t = now();
  KIV* copy = kiv_open(name.c_str(), hash_size, KIV_DEFAULT, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (copy == nullptr || kiv_lockall(copy) != 0 || kiv_transaction_start(copy) != 0) {
    fail("create the copy", copy);
    return -1;
  }
  const int copied = kiv_traverse(source, store_record, copy);
  if (copied < 0) return fail("copy", copy), -1;
  if (timed) t = report("copy", t);
  if (kiv_transaction_commit(copy) != 0) return fail("commit", copy), -1;
  kiv_unlockall(copy);
  t = timed ? report("commit", t) : t;
  if (!timed) report("presized", t);
  if (fdatasync(kiv_fd(copy)) != 0) return fail("fdatasync", copy), -1;
  if (timed) t = report("flush", t);
  kiv_close(copy);
  if (!timed) return copied;

  KIV* reopened = kiv_open(name.c_str(), 0, KIV_DEFAULT, O_RDONLY, 0);
  if (reopened == nullptr) return fail("reopen", nullptr), -1;
  const int counted = kiv_traverse(reopened, count_record, nullptr);
  kiv_close(reopened);
  report("recount", t);
  if (counted != copied) {
    std::fprintf(stderr, "kivbackup_bench_parts: copied %d records, counted %d\n", copied, counted);
    return -1;
  }
  return copied;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kivbackup_bench_parts <database> <scratch name>\n");
    return 2;
  }
  KIV* source = kiv_open(argv[1], 0, KIV_DEFAULT, O_RDWR, 0);
  if (source == nullptr || kiv_transaction_start(source) != 0) {
    fail("open the source", source);
    return 1;
  }
  clock_reading t = now();
  const int records = kiv_traverse(source, count_record, nullptr);
  if (records < 0) return fail("traverse", source), 1;
  report("traversal", t);

  const std::string scratch = argv[2];
  const std::string presized = scratch + ".presized";
  const bool ok = copy_into(source, scratch, kiv_hash_size(source), true) == records &&
                  copy_into(source, presized, records, false) == records;
  unlink(scratch.c_str());
  unlink(presized.c_str());
  kiv_close(source);
  return ok ? 0 : 1;
}
