// Preloaded into kivbackup to make the flush of a new copy fail: fdatasync
// called by the program itself on a file whose name ends in ".tmp" reports an
// I/O error. libkiv's own flushes, and every other call, go through to the C
// library.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace {

bool is_temporary_file(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target);
  return n > 0 && std::string_view(target, static_cast<size_t>(n)).ends_with(".tmp");
}

bool called_from_libkiv(void* return_address) {
  Dl_info info{};
  return dladdr(return_address, &info) != 0 && info.dli_fname != nullptr &&
         std::string_view(info.dli_fname).find("libkiv") != std::string_view::npos;
}

}  // namespace

extern "C" int fdatasync(int fd) {
  if (is_temporary_file(fd) && !called_from_libkiv(__builtin_return_address(0))) {
    errno = EIO;
    return -1;
  }
  using fdatasync_fn = int (*)(int);
  static const auto real = reinterpret_cast<fdatasync_fn>(dlsym(RTLD_NEXT, "fdatasync"));
  return real != nullptr ? real(fd) : -1;
}
