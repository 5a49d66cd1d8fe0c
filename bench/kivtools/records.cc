// kivtools_bench_records - the records of the dump benchmark.
//
//   kivtools_bench_records COUNT DUMPTEXT HEXBODY GDBMFILE
//
// Makes COUNT records with 16-byte random keys and 100-byte random values,
// the same records on every run, and writes them three times: as dump text
// for kivrestore; as the body of a "format=bytevalue" load file (a line
// " <hex key>", a line " <hex value>" per record, then "DATA=END") to which
// the benchmark script puts the header that each peer's load tool wants; and
// into a new gdbm database, whose tools have no such text format to load.
#include <fcntl.h>
#include <gdbm.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "dumptext.h"

namespace {

constexpr int key_size = 16;
constexpr int value_size = 100;
constexpr char hex[] = "0123456789abcdef";

void hex_line(FILE* out, const unsigned char* b, int n) {
  putc_unlocked(' ', out);
  for (int i = 0; i < n; ++i) {
    putc_unlocked(hex[b[i] >> 4], out);
    putc_unlocked(hex[b[i] & 15], out);
  }
  putc_unlocked('\n', out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s COUNT DUMPTEXT HEXBODY GDBMFILE\n", argv[0]);
    return 2;
  }
  long count = std::strtol(argv[1], nullptr, 10);
  int text_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  FILE* body = std::fopen(argv[3], "w");
  if (count <= 0 || text_fd < 0 || body == nullptr) {
    std::perror("kivtools_bench_records");
    return 1;
  }
  GDBM_FILE gdbm = gdbm_open(argv[4], 0, GDBM_NEWDB, 0600, nullptr);
  if (gdbm == nullptr) {
    std::fprintf(stderr, "kivtools_bench_records: %s: %s\n", argv[4], gdbm_strerror(gdbm_errno));
    return 1;
  }
  dump_writer text(text_fd);
  std::mt19937_64 rng(1000000);
  unsigned char key[key_size], value[value_size];
  for (long r = 0; r < count; ++r) {
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    for (auto& b : value) b = static_cast<unsigned char>(rng());
    text.record(Datum{key, key_size}, Datum{value, value_size});
    hex_line(body, key, key_size);
    hex_line(body, value, value_size);
    const datum k{reinterpret_cast<char*>(key), key_size};
    const datum v{reinterpret_cast<char*>(value), value_size};
    if (gdbm_store(gdbm, k, v, GDBM_REPLACE) != 0) {
      std::fprintf(stderr, "kivtools_bench_records: gdbm_store: %s\n", gdbm_strerror(gdbm_errno));
      return 1;
    }
  }
  std::fputs("DATA=END\n", body);
  if (text.flush() != 0 || std::fclose(body) != 0) {
    std::perror("kivtools_bench_records");
    return 1;
  }
  gdbm_close(gdbm);
  return 0;
}
