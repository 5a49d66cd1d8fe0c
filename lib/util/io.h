// System calls that a signal may interrupt, retried; whole writes; and the
// whole contents of a file up to a limit.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <type_traits>

#include "util/unique_fd.h"

namespace util {

// Calls `call` again for as long as it fails with EINTR; its result.
template <class Call>
auto retry_on_eintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// read(2), retried when interrupted: the bytes read, 0 at the end, or -1
// with errno set.
inline ssize_t read_some(int fd, void* into, std::size_t size) {
  return retry_on_eintr([&] { return ::read(fd, into, size); });
}

// Writes all `size` bytes, going on after short and interrupted writes.
// Returns 0, or the errno of the write that failed (EIO for a write that
// wrote nothing without an error).
inline int write_all(int fd, const void* data, std::size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, p, size); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

enum class read_file_result {
  ok,
  failed,       // a system call failed; errno tells which way
  not_regular,  // only a regular file was to be read
  too_large,    // more than the limit
};

enum class file_kind { any, regular_only };

// Reads the whole file `path` into `out` (a std::string or a vector of
// bytes, replaced), at most `limit` bytes of it. With regular_only, anything
// but a regular file is refused, and opening it never waits (a FIFO without
// a writer would). The memory taken is bounded by the limit, whatever the
// file claims to hold or turns out to hold.
template <class Bytes>
read_file_result read_file(const char* path, std::size_t limit, Bytes& out,
                           file_kind kind = file_kind::any) {
  static_assert(sizeof(typename Bytes::value_type) == 1);
  out.clear();
  const int flags =
      O_RDONLY | O_NOCTTY | O_CLOEXEC | (kind == file_kind::regular_only ? O_NONBLOCK : 0);
  unique_fd fd(::open(path, flags));
  if (!fd) return read_file_result::failed;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return read_file_result::failed;
  if (kind == file_kind::regular_only && !S_ISREG(st.st_mode)) return read_file_result::not_regular;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<unsigned long long>(st.st_size) > limit) return read_file_result::too_large;
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  // A file may grow while it is read: the limit is checked on what arrives.
  char buffer[65536];
  for (;;) {
    const ssize_t n = read_some(fd.get(), buffer, sizeof buffer);
    if (n < 0) return read_file_result::failed;
    if (n == 0) return read_file_result::ok;
    if (static_cast<std::size_t>(n) > limit - out.size()) return read_file_result::too_large;
    using byte = typename Bytes::value_type;
    out.insert(out.end(), reinterpret_cast<const byte*>(buffer),
               reinterpret_cast<const byte*>(buffer) + n);
  }
}

}  // namespace util
