// kivtools_bench_records - the records of the dump benchmark.
//
//   kivtools_bench_records COUNT DUMPTEXT HEXBODY
//
// Writes COUNT records with 16-byte random keys and 100-byte random values,
// the same records on every run, twice: as dump text for kivrestore, and as
// the body of a "format=bytevalue" load file (a line " <hex key>", a line
// " <hex value>" per record, then "DATA=END") to which the benchmark script
// puts the header that each peer's load tool wants.
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

constexpr int key_size = 16;
constexpr int value_size = 100;
constexpr char hex[] = "0123456789abcdef";
constexpr char upper_hex[] = "0123456789ABCDEF";

void dump_field(FILE* out, const unsigned char* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (b[i] >= 0x20 && b[i] <= 0x7E && b[i] != '"' && b[i] != '\\') {
      putc_unlocked(b[i], out);
    } else {
      putc_unlocked('\\', out);
      putc_unlocked(upper_hex[b[i] >> 4], out);
      putc_unlocked(upper_hex[b[i] & 15], out);
    }
  }
}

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
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s COUNT DUMPTEXT HEXBODY\n", argv[0]);
    return 2;
  }
  long count = std::strtol(argv[1], nullptr, 10);
  FILE* text = std::fopen(argv[2], "w");
  FILE* body = std::fopen(argv[3], "w");
  if (count <= 0 || text == nullptr || body == nullptr) {
    std::perror("kivtools_bench_records");
    return 1;
  }
  std::mt19937_64 rng(1000000);
  unsigned char key[key_size], value[value_size];
  for (long r = 0; r < count; ++r) {
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    for (auto& b : value) b = static_cast<unsigned char>(rng());
    std::fprintf(text, "{\nkey(%d) = \"", key_size);
    dump_field(text, key, key_size);
    std::fprintf(text, "\"\ndata(%d) = \"", value_size);
    dump_field(text, value, value_size);
    std::fputs("\"\n}\n", text);
    hex_line(body, key, key_size);
    hex_line(body, value, value_size);
  }
  std::fputs("DATA=END\n", body);
  if (std::fclose(text) != 0 || std::fclose(body) != 0) {
    std::perror("kivtools_bench_records");
    return 1;
  }
  return 0;
}
