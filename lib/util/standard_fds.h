// Descriptors 0, 1 and 2 open before a tool opens anything.
//
// A program started with one of them closed (as cron jobs and daemons
// sometimes are) would get that number for the first file it opens, and its
// own messages - printed to standard output or error - would land inside that
// file: a database or a lock test file. Every tool calls this first in main.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace util {

// Opens /dev/null on each of 0, 1 and 2 that is closed. open() takes the
// lowest free number, and the lower ones are open by the time each is
// checked, so the null device lands exactly on the closed one. A process
// that cannot have its standard descriptors has nowhere to report that, and
// ends at once with status 127.
inline void open_standard_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) != fd) ::_exit(127);
  }
}

}  // namespace util
