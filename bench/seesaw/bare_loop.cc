// seesaw_bare: the lock hand-over loop and nothing else, as the yardstick for
// seesaw's rate reports. Per step one F_SETLKW write lock on the next byte and
// one unlock of the held byte, as plainly as they can be written; the clock is
// read only from an interval timer's handler, once a second.
//
//   seesaw_bare <file> <num_locks> <seconds>
//
// Prints the lock operations per second from the end of the first second to
// the end of the run, so that starting up is left out as in seesaw's reports.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<unsigned long> ops{0};
volatile sig_atomic_t ticks = 0;
volatile sig_atomic_t last_tick = 0;
unsigned long ops_at_first = 0, ops_at_last = 0;
timespec time_at_first{}, time_at_last{};

// Only the loop writes `ops`; the handler takes snapshots at the first and
// the last tick.
void tick(int) {
  int t = ticks + 1;
  ticks = t;
  if (t == 1) {
    ops_at_first = ops.load(std::memory_order_relaxed);
    clock_gettime(CLOCK_MONOTONIC, &time_at_first);
  } else if (t == last_tick) {
    ops_at_last = ops.load(std::memory_order_relaxed);
    clock_gettime(CLOCK_MONOTONIC, &time_at_last);
  }
}

int set_lock(int fd, short type, off_t start) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  return fcntl(fd, F_SETLKW, &fl);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: seesaw_bare <file> <num_locks> <seconds>\n");
    return 2;
  }
  int num_locks = atoi(argv[2]);
  int seconds = atoi(argv[3]);
  if (num_locks <= 0 || seconds < 2) {
    fprintf(stderr, "seesaw_bare: num_locks > 0 and seconds >= 2 please\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ftruncate(fd, num_locks + 1) != 0) {
    perror("seesaw_bare");
    return 1;
  }
  last_tick = seconds;
  struct sigaction sa {};
  sa.sa_handler = tick;
  sa.sa_flags = SA_RESTART;  // a waiting F_SETLKW goes on waiting
  sigaction(SIGALRM, &sa, nullptr);
  itimerval every_second{{1, 0}, {1, 0}};
  setitimer(ITIMER_REAL, &every_second, nullptr);

  set_lock(fd, F_WRLCK, 0);
  int i = 0;
  while (ticks < seconds) {
    int j = (i + 1) % num_locks;
    set_lock(fd, F_WRLCK, j);
    set_lock(fd, F_UNLCK, i);
    ops.store(ops.load(std::memory_order_relaxed) + 2, std::memory_order_relaxed);
    i = j;
  }
  double elapsed = static_cast<double>(time_at_last.tv_sec - time_at_first.tv_sec) +
                   static_cast<double>(time_at_last.tv_nsec - time_at_first.tv_nsec) / 1e9;
  printf("%.0f\n", static_cast<double>(ops_at_last - ops_at_first) / elapsed);
  return 0;
}
