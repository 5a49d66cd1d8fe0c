// System calls that a signal may interrupt, retried; whole reads and writes,
// at the current position or at an offset; and the whole contents of a file
// up to a limit.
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

namespace detail {

// Moves `size` bytes by calling `step(done, left)` - a read or write of the
// `left` bytes that follow the first `done` - until all are through, going
// on after short and interrupted calls. Returns 0, or the errno of the call
// that failed (EIO for one that moved nothing without an error: a write
// that made no progress, or a read at the end of the file).
template <class Step>
int transfer_all(std::size_t size, Step step) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = retry_on_eintr([&] { return step(done, size - done); });
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace detail

// Writes all `size` bytes, going on after short and interrupted writes.
// Returns 0, or the errno of the write that failed (EIO for a write that
// wrote nothing without an error).
inline int write_all(int fd, const void* data, std::size_t size) {
  const auto p = static_cast<const char*>(data);
  return detail::transfer_all(
      size, [&](std::size_t done, std::size_t left) { return ::write(fd, p + done, left); });
}

// Reads exactly `size` bytes at `offset` with pread(2). Returns 0, or the
// errno of the read that failed (EIO when the file ends first).
inline int pread_all(int fd, void* into, std::size_t size, off_t offset) {
  const auto p = static_cast<char*>(into);
  return detail::transfer_all(size, [&](std::size_t done, std::size_t left) {
    return ::pread(fd, p + done, left, offset + static_cast<off_t>(done));
  });
}

// Writes all `size` bytes at `offset` with pwrite(2), as write_all() does.
// `wrote(at, bytes, n)` hears of every write that succeeded, with the n
// bytes it wrote at `at`, as soon as it is made: a partial write that a
// later failure follows is reported too.
template <class Wrote>
int pwrite_all(int fd, const void* data, std::size_t size, off_t offset, Wrote wrote) {
  const auto p = static_cast<const char*>(data);
  return detail::transfer_all(size, [&](std::size_t done, std::size_t left) {
    const off_t at = offset + static_cast<off_t>(done);
    const ssize_t n = ::pwrite(fd, p + done, left, at);
    if (n > 0) wrote(at, p + done, static_cast<std::size_t>(n));
    return n;
  });
}

inline int pwrite_all(int fd, const void* data, std::size_t size, off_t offset) {
  return pwrite_all(fd, data, size, offset, [](off_t, const char*, std::size_t) {});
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
