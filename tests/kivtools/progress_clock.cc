// Preloaded into kivrestore and kivbackup: every reading of the monotonic
// clock is a second later than the one before, so that a progress line is due
// at each check however fast the machine.
#include <dlfcn.h>
#include <time.h>

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) {
  using real_fn = int (*)(clockid_t, struct timespec*);
  static const real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
  static long seconds = 0;
  const int r = real(clock, ts);
  if (r == 0 && clock == CLOCK_MONOTONIC) ts->tv_sec += ++seconds;
  return r;
}
