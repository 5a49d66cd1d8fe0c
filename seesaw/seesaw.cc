// seesaw: tests POSIX byte-range locks (fcntl record locks, IEEE Std 1003.1)
// on a file that several processes share, typically processes on different
// nodes of a cluster file system.
//
//   seesaw -l <file>                 the probe: take a whole-file write lock
//                                    and wait for a key, or, if the lock is
//                                    refused, name the process that holds it
//   seesaw -rwmc <file> <num_locks>  the hand-over loop: walk a write lock over
//                                    the first num_locks bytes, locking the
//                                    next byte before unlocking the held one,
//                                    and report lock operations per second
//
// The loop is itself the measurement, so between two lock requests it does
// only what its options ask for (one F_GETLK query, a one-byte read, a
// one-byte write) plus one clock reading; output is formatted only when a
// report is due or something failed.
#include <fcntl.h>
#include <getopt.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/memory.h"
#include "util/standard_fds.h"
#include "util/unique_fd.h"
#include "util/version.h"

namespace {

void usage() {
  puts("seesaw -rwmc <file> <num_locks>");
  puts("seesaw -l <file>\n");
  puts("Options");
  puts(" -r    do reads");
  puts(" -w    do writes");
  puts(" -m    use mmap");
  puts(" -c    check locks");
  puts(" -l    test for working byte range locks");
}

struct Settings {
  bool reads = false;     // -r
  bool writes = false;    // -w
  bool use_mmap = false;  // -m
  bool check = false;     // -c
  bool probe = false;     // -l
};

// A shared read-write mapping of the start of the file; empty without -m.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  bool map(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<unsigned char*>(p);
    size_ = size;
    return true;
  }
  unsigned char* data() const { return data_; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// One record-lock request or query; the description is built afresh each time.
int lock_call(int fd, int cmd, short type, off_t start, off_t len, struct flock* answer = nullptr) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  int rc = fcntl(fd, cmd, &fl);
  if (answer != nullptr) *answer = fl;
  return rc;
}

// Asks who holds a lock on [start, start+len) that would conflict with a write
// lock. F_GETLK never reports the caller's own locks, so only other processes
// (or, on a cluster file system, other nodes) show up here.
// Returns -1 when the query failed, 0 when the range is free, 1 when it is held.
int check_lock(int fd, off_t start, off_t len) {
  struct flock fl;
  if (lock_call(fd, F_GETLK, F_WRLCK, start, len, &fl) != 0) {
    printf("error calling fcntl F_GETLCK: %s\n", strerror(errno));
    return -1;
  }
  if (fl.l_type == F_UNLCK) return 0;
  printf("check_lock failed: lock held: pid='%d', type='%d', start='%d', len='%d'\n",
         static_cast<int>(fl.l_pid), static_cast<int>(fl.l_type), static_cast<int>(fl.l_start),
         static_cast<int>(fl.l_len));
  return 1;
}

// The whole-file lock (length 0 reaches past any end of file) is taken without
// waiting; a refusal of any kind counts as "someone else has it".
int probe(int fd) {
  if (lock_call(fd, F_SETLK, F_WRLCK, 0, 0) == 0) {
    puts("Holding lock, press any key to continue...");
    puts("You should run the same command on another node now.");
    // Whoever watches through a pipe or a file must see that the lock is held
    // before this process settles down to wait.
    fflush(stdout);
    getc(stdin);
    puts("Good bye.");
    return 0;
  }
  puts("file already locked, calling check_lock to tell us who has it locked:");
  check_lock(fd, 0, 0);
  puts("Working POSIX byte range locks");
  return 0;
}

// num_locks is a 32-bit count greater than zero. strtol reads what digits
// there are (none gives 0); a value beyond the 32-bit range is refused rather
// than silently cut down to some other count.
bool read_num_locks(const char* word, int& num_locks) {
  long v = strtol(word, nullptr, 10);
  if (v <= 0 || v > INT_MAX) return false;
  num_locks = static_cast<int>(v);
  return true;
}

double seconds(const timeval& t) { return t.tv_sec + t.tv_usec * 0.000001; }

// Writes lock operations per second since `start` (two per iteration) and
// starts the next interval.
void report_rate(uint32_t ops, timeval& start) {
  double twice = 2.0 * ops;
  timeval now;
  gettimeofday(&now, nullptr);
  printf("%8u locks/sec\r", static_cast<unsigned>(twice / (seconds(now) - seconds(start))));
  fflush(stdout);
  gettimeofday(&start, nullptr);
}

int hand_over(int fd, int num_locks, const Settings& s) {
  // Byte k < num_locks is a counter guarded by the write lock on [k, k+1);
  // the last byte is never touched.
  const off_t file_size = static_cast<off_t>(num_locks) + 1;
  if (ftruncate(fd, file_size) != 0) {
    printf("ftruncate failed: %s\n", strerror(errno));
    return 0;
  }
  Mapping mapping;
  if (s.use_mmap && !mapping.map(fd, static_cast<size_t>(file_size))) {
    printf("mmap failed: %s\n", strerror(errno));
    return 0;
  }
  util::unique_malloced<unsigned char> last_seen(
      static_cast<unsigned char*>(calloc(static_cast<size_t>(file_size), 1)));
  if (!last_seen) {
    puts("calloc failed");
    return 0;
  }
  unsigned char* const seen = last_seen.get();
  unsigned char* const bytes = mapping.data();

  timeval start;
  gettimeofday(&start, nullptr);
  if (lock_call(fd, F_SETLKW, F_WRLCK, 0, 1) != 0) {
    printf("initial lock at 0 failed! - %s\n", strerror(errno));
    return 0;
  }

  // From here on the process holds byte i between iterations (with one byte,
  // nothing), and inside an iteration also byte j once it is granted. A
  // failed request is reported and the byte treated as held all the same.
  int i = 0;
  uint64_t iterations = 0;
  uint32_t ops = 0;
  uint8_t increment = 0;
  uint8_t reported = 0;
  for (;;) {
    int j = (i + 1) % num_locks;
    if (lock_call(fd, F_SETLKW, F_WRLCK, j, 1) != 0)
      printf("lock at %d failed! - %s\n", j, strerror(errno));
    if (s.check && check_lock(fd, i, 1) != 0) break;
    if (s.reads) {
      unsigned char b = 0;
      if (bytes != nullptr) {
        b = bytes[i];
      } else if (pread(fd, &b, 1, i) != 1) {
        printf("read failed at %d\n", i);
        b = 0;
      }
      increment = static_cast<uint8_t>(b - seen[i]);
      seen[i] = b;
    }
    if (s.writes) {
      unsigned char v = static_cast<unsigned char>(seen[i] + 1);
      if (bytes != nullptr)
        bytes[i] = v;
      else if (pwrite(fd, &v, 1, i) != 1)
        printf("write failed at %d\n", i);
    }
    if (lock_call(fd, F_SETLKW, F_UNLCK, i, 1) != 0)
      printf("unlock at %d failed! - %s\n", i, strerror(errno));
    ++ops;
    // The first visit of each byte counts from the zero-filled buffer, so
    // reports wait until every byte has been seen once.
    if (iterations > static_cast<uint64_t>(num_locks) && increment != reported) {
      printf("data increment = %u\n", static_cast<unsigned>(increment));
      fflush(stdout);
      reported = increment;
    }
    timeval now;
    gettimeofday(&now, nullptr);
    if (seconds(now) - seconds(start) > 1.0) {
      report_rate(ops, start);
      ops = 0;
    }
    ++iterations;
    i = j;
  }
  // Left only through -c; the locks still held go with the process.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  util::open_standard_fds();
  Settings s;
  int c;
  while ((c = getopt_long(argc, argv, "rwmcl", util::version_long_options, nullptr)) != -1) {
    switch (c) {
      case util::version_option:
        return util::print_version(SEESAW_TOOL_NAME);
      case 'r':
        s.reads = true;
        break;
      case 'w':
        s.writes = true;
        break;
      case 'm':
        s.use_mmap = true;
        break;
      case 'c':
        s.check = true;
        break;
      case 'l':
        s.probe = true;
        break;
      default:
        fprintf(stderr, "Unknown option '%c'\n", c);
        return 1;
    }
  }
  if (optind >= argc) {
    usage();
    return 1;
  }
  util::unique_fd file(open(argv[optind], O_RDWR | O_CREAT, 0600));
  if (file.get() < 0) return 1;
  if (s.probe) return probe(file.get());

  if (optind + 1 >= argc) {
    usage();
    return 1;
  }
  int num_locks = 0;
  if (!read_num_locks(argv[optind + 1], num_locks)) {
    puts("num_locks should be > 0");
    return 1;
  }
  return hand_over(file.get(), num_locks, s);
}
