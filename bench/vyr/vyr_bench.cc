// The libvyr side of bench/vyr.sh:
//   vyr_bench gen N FILE          an LDIF of N entries: a base, ten
//                                 organisational units, inetOrgPerson entries
//                                 shared among them
//   vyr_bench load DB FILE [nested]  loads FILE into a new DB in one outer
//                                 transaction (with "nested": and one nested
//                                 level, as vyradd runs each stream)
//   vyr_bench search DB BASE ROUNDS [FILTER]  a subtree search of BASE, all
//                                 attributes, with FILTER (default
//                                 "(objectClass=*)"); each result also
//                                 written as LDIF (to nowhere), as a client
//                                 would print it
// Times go to standard output, one "name seconds" line each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "vyr.h"
#include "zell.h"

namespace {

// Seconds, as a fraction, from t0 to now on the monotonic clock, so a change of the system clock
// during a run cannot skew a timing.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Deleter for the unique_ptr file handles below; unique_ptr never calls it for a null pointer, so
// a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

int gen(long n, const char* path) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "w"));
  if (!f) return std::perror(path), 1;
  const int units = 10;
  std::fprintf(f.get(),
               "dn: dc=example,dc=com\nobjectClass: top\nobjectClass: "
               "dcObject\nobjectClass: organization\no: Example\ndc: example\n\n");
  for (int u = 0; u < units; ++u)
    std::fprintf(f.get(),
                 "dn: ou=unit%d,dc=example,dc=com\nobjectClass: top\nobjectClass: "
                 "organizationalUnit\nou: unit%d\n\n",
                 u, u);
  // Everything but the base and the ten units is a person: N of 1011 gives 1000 people, and with N
  // of 11 or less the loop does not run.
  long people = n - 1 - units;
  // With 1000 people, user0 to user99 go to unit0 and user999 to unit9, since 999*10/1000 is 9.
  for (long i = 0; i < people; ++i) {
    long u = i * units / people;  // each unit a contiguous tenth
    std::fprintf(f.get(),
                 "dn: uid=user%ld,ou=unit%ld,dc=example,dc=com\n"
                 "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
                 "objectClass: inetOrgPerson\n"
                 "uid: user%ld\ncn: User Number %ld\nsn: Number%ld\ngivenName: User\n"
                 "mail: user%ld@example.com\ntelephoneNumber: +1 555 %07ld\n"
                 "employeeNumber: %ld\ndescription: Generated entry %ld of the benchmark, in "
                 "unit %ld\n\n",
                 i, u, i, i, i, i, i, i, i, u);
  }
  return 0;
}

int load(const char* db, const char* path, bool nested) {
  void* top = zell_init("bench");
  vyr_context* vyr = vyr_init(top, nullptr);
  if (vyr_connect(vyr, db, VYR_FLG_CREATE) != 0) {
    std::fprintf(stderr, "%s: %s\n", db, vyr_errstring(vyr));
    return 1;
  }
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path, "r"));
  if (!f) return std::perror(path), 1;
  // The clock starts before the transactions open, so both load_adds and load_total include
  // starting them.
  auto t0 = std::chrono::steady_clock::now();
  // The outer transaction opens first; with nested a second start opens the inner level. A failing
  // start ends the run.
  if (vyr_transaction_start(vyr) || (nested && vyr_transaction_start(vyr))) return 1;
  // The reader state pairs the open file with a line counter starting at 0, which the error
  // message below reports.
  struct vyr_ldif_read_file_state state {
    f.get(), 0
  };
  long count = 0;
  // The reader returns null both at end of file and on a read error; the check after the loop
  // tells the two apart.
  while (vyr_ldif* l = vyr_ldif_read_file_state(vyr, &state)) {
    // The message is normalized in place, the result replacing l->msg, before it is added; a
    // failure in either step stops the load.
    int rc = vyr_msg_normalize(vyr, l, l->msg, &l->msg);
    if (rc == 0) rc = vyr_add(vyr, l->msg);
    if (rc) {
      std::fprintf(stderr, "line %llu: %s\n", static_cast<unsigned long long>(state.line_no),
                   vyr_errstring(vyr));
      return 1;
    }
    vyr_ldif_read_free(vyr, l);
    ++count;
  }
  // A non-empty error string here means reading stopped on an error rather than at end of file.
  if (*vyr_errstring(vyr)) return std::fprintf(stderr, "%s\n", vyr_errstring(vyr)), 1;
  // The inner level is committed before load_adds is measured and the outer one after, so
  // load_total minus load_adds is the outer commit.
  if (nested && vyr_transaction_commit(vyr)) return 1;
  double adds = seconds_since(t0);
  if (vyr_transaction_commit(vyr)) return std::fprintf(stderr, "%s\n", vyr_errstring(vyr)), 1;
  std::printf("load_entries %ld\nload_adds %.3f\nload_total %.3f\n", count, adds,
              seconds_since(t0));
  zell_free(top);
  return 0;
}

int search(const char* db, const char* base, int rounds, const char* filter) {
  void* top = zell_init("bench");
  vyr_context* vyr = vyr_init(top, nullptr);
  if (vyr_connect(vyr, db, VYR_FLG_RDONLY) != 0) {
    std::fprintf(stderr, "%s: %s\n", db, vyr_errstring(vyr));
    return 1;
  }
  vyr_dn* dn = vyr_dn_new(top, vyr, base);
  // Each round keeps the minimum, so the report is the best of ROUNDS runs; with ROUNDS 0 both
  // stay 1e9 and the count 0.
  double best = 1e9, best_ldif = 1e9;
  uint32_t count = 0;
  std::unique_ptr<FILE, FileCloser> null(std::fopen("/dev/null", "w"));
  for (int r = 0; r < rounds; ++r) {
    // Each round gets its own context for the result and the LDIF strings, freed when the round
    // ends.
    void* mem = zell_init("search");
    vyr_result* res = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    if (vyr_search(vyr, mem, &res, dn, VYR_SCOPE_SUBTREE, nullptr, filter) != 0)
      return std::fprintf(stderr, "%s\n", vyr_errstring(vyr)), 1;
    best = std::min(best, seconds_since(t0));
    for (uint32_t i = 0; i < res->count; ++i)
      std::fputs(vyr_ldif_write_string(vyr, mem, res->msgs[i]), null.get());
    // Measured from the same t0, so search_ldif includes the search itself as well as the writing.
    best_ldif = std::min(best_ldif, seconds_since(t0));
    count = res->count;
    zell_free(mem);
  }
  std::printf("search_entries %u\nsearch %.4f\nsearch_ldif %.4f\n", count, best, best_ldif);
  zell_free(top);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return gen(std::atol(argv[2]), argv[3]);
  if (mode == "load" && (argc == 4 || argc == 5))
    return load(argv[2], argv[3], argc == 5 && std::strcmp(argv[4], "nested") == 0);
  if (mode == "search" && (argc == 5 || argc == 6))
    return search(argv[2], argv[3], std::atoi(argv[4]), argc == 6 ? argv[5] : "(objectClass=*)");
  std::fprintf(
      stderr,
      "usage: vyr_bench gen N FILE | load DB FILE [nested] | search DB BASE ROUNDS [FILTER]\n");
  // Status 2 marks a usage error, apart from the 1 of a failed run.
  return 2;
}
