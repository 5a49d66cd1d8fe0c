// System calls that fail on demand for a test program: the program defines
// fdatasync, posix_fallocate and pwrite itself, so the library's calls come
// here, and go on to the C library's unless a fault is armed
// (kivtest::IoFaults). Kept in a file of its own, like failing_new.cc.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "kivtest.h"

namespace kivtest {
IoFaults io_faults;
}

namespace {

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Whether [off, off + len) reaches past the end of the file.
bool extends(int fd, off_t off, off_t len) {
  struct stat st;
  return fstat(fd, &st) != 0 || off + len > st.st_size;
}

}  // namespace

extern "C" int fdatasync(int fd) {
  using kivtest::io_faults;
  if (auto hook = io_faults.on_sync.load()) hook(fd);
  int at = io_faults.fail_sync_at.load();
  if (at > 0 && ++io_faults.syncs == at) {
    errno = EIO;
    return -1;
  }
  static const auto fn = real<int (*)(int)>("fdatasync");
  return fn(fd);
}

extern "C" int posix_fallocate(int fd, off_t off, off_t len) {
  if (kivtest::io_faults.no_space && extends(fd, off, len)) return ENOSPC;
  static const auto fn = real<int (*)(int, off_t, off_t)>("posix_fallocate");
  return fn(fd, off, len);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (kivtest::io_faults.no_space && extends(fd, off, static_cast<off_t>(n))) {
    errno = ENOSPC;
    return -1;
  }
  static const auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return fn(fd, buf, n, off);
}
