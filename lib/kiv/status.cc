// Building results and handing messages to the handle's log function.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine.h"

namespace kiv {

Status error(enum kiv_error code, std::string message) { return {code, std::move(message), 0}; }

Status corrupt(uint64_t off, std::string_view what) {
  return {KIV_ERR_CORRUPT,
          "damaged database at offset " + std::to_string(off) + ": " + std::string(what), 0};
}

Status io_error(std::string_view what) {
  int e = errno;
  return {KIV_ERR_IO, std::string(what) + ": " + std::strerror(e), e};
}

void precondition_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "libkiv: %s:%d: precondition failed: %s\n", file, line, what);
  std::abort();
}

void log(KIV* k, enum kiv_log_level level, const std::string& message) {
  if (k && k->log.log_fn) k->log.log_fn(k, level, "%s\n", message.c_str());
}

}  // namespace kiv
