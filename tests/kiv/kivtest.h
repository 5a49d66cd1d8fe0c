// Helpers shared by the libkiv tests.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv.h"
#include "kiv_records.h"

namespace kivtest {

using harness::datum;
using harness::string_of;

inline std::optional<std::string> fetch(KIV* k, std::string_view key) {
  Datum d = kiv_fetch(k, datum(key));
  if (!d.bytes) return std::nullopt;
  std::string v = string_of(d);
  std::free(d.bytes);
  return v;
}

// Text and numbers joined by appending, e.g. join("k", 7) == "k7". (GCC 12
// at -O3 warns about `"k" + std::to_string(i)` as if it were an overlapping
// copy.)
inline void append(std::string& s, std::string_view part) { s += part; }
inline void append(std::string& s, long long number) { s += std::to_string(number); }
template <typename... Parts>
std::string join(const Parts&... parts) {
  std::string s;
  (append(s, parts), ...);
  return s;
}

inline int put(KIV* k, std::string_view key, std::string_view value, int flag = KIV_REPLACE) {
  return kiv_store(k, datum(key), datum(value), flag);
}

struct Record {
  std::string key, value;
  bool operator<(const Record& o) const { return key < o.key; }
  bool operator==(const Record& o) const = default;
};

// Every record the traversal hands over, and its result.
struct Listing {
  int result = 0;
  std::vector<Record> records;
};

inline Listing list(KIV* k, bool read_only = false) {
  Listing l;
  auto fn = [](KIV*, Datum key, Datum value, void* p) {
    static_cast<Listing*>(p)->records.push_back({string_of(key), string_of(value)});
    return 0;
  };
  l.result = read_only ? kiv_traverse_read(k, fn, &l) : kiv_traverse(k, fn, &l);
  return l;
}

inline std::vector<Record> rescue(KIV* k, int* result = nullptr) {
  std::vector<Record> out;
  int r = kiv_rescue(
      k,
      [](Datum key, Datum value, void* p) {
        static_cast<std::vector<Record>*>(p)->push_back({string_of(key), string_of(value)});
      },
      &out);
  if (result) *result = r;
  return out;
}

// Runs fn in a child process (output streams flushed first); wait_status()
// gives its result: the child's exit status, or 128 plus the signal that
// ended it.
pid_t spawn(const std::function<int()>& fn);
int wait_status(pid_t pid);

// Faults of system calls, armed by a test program that links failing_io.cc:
// the fail_sync_at-th fdatasync from now on fails with EIO (0: none), and
// with no_space every allocation or write past the end of a file fails
// with ENOSPC.
struct IoFaults {
  std::atomic<int> fail_sync_at{0};
  std::atomic<int> syncs{0};
  std::atomic<bool> no_space{false};
  // Called with the descriptor before each fdatasync goes on: what the
  // file holds then is what the flush puts on disk.
  std::atomic<void (*)(int fd)> on_sync{nullptr};
  void clear() {
    fail_sync_at = 0;
    syncs = 0;
    no_space = false;
    on_sync = nullptr;
  }
};
extern IoFaults io_faults;

// Collects log messages; the private pointer of kiv_logging_context is not
// handed to the log function, so messages go to one process-wide list.
std::vector<std::string>& log_lines();
void collect_log(KIV* kiv, enum kiv_log_level level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
inline const kiv_logging_context* logging() {
  static const kiv_logging_context ctx{collect_log, nullptr};
  return &ctx;
}

}  // namespace kivtest
