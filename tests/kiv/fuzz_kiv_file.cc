// Fuzz target: arbitrary bytes as a database file. Opening, fetching,
// traversing, rescuing, and storing and deleting on whatever opened must
// neither crash nor read out of bounds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kiv.h"

namespace {

int count_record(KIV*, Datum, Datum, void* p) {
  ++*static_cast<int*>(p);
  return 0;
}
void rescued(Datum key, Datum value, void* p) {
  *static_cast<uint64_t*>(p) += key.length + value.length;
}

std::string temp_file() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/kiv-fuzz-" + std::to_string(getpid()) + ".kiv";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string name = temp_file();
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  bool written = write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (!written) return 0;

  unsigned char key[] = "key";
  Datum k{key, 3};
  if (KIV* db = kiv_open(name.c_str(), 0, KIV_NOLOCK, O_RDONLY, 0)) {
    int n = 0;
    kiv_traverse(db, count_record, &n);
    Datum v = kiv_fetch(db, k);
    std::free(v.bytes);
    uint64_t bytes = 0;
    kiv_rescue(db, rescued, &bytes);
    kiv_close(db);
  }
  if (KIV* db = kiv_open(name.c_str(), 0, 0, O_RDWR, 0)) {
    // With locks on, a fetch first reads without any (the seqlock path).
    Datum v = kiv_fetch(db, k);
    std::free(v.bytes);
    kiv_store(db, k, k, KIV_REPLACE);
    kiv_delete(db, k);
    kiv_traverse(db, nullptr, nullptr);
    kiv_close(db);
  }
  unlink(name.c_str());
  return 0;
}
