// Dump text writer and reader (the format is described in dumptext.h).
#include "dumptext.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// True for the bytes that stand for themselves in the text.
constexpr std::array<bool, 256> plain_bytes = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b <= 0x7E; ++b) t[b] = b != '"' && b != '\\';
  return t;
}();

constexpr char upper_hex[] = "0123456789ABCDEF";

// Writes "<word>(<length>) = \"" at the start of a key or data line.
void write_lead_in(FILE* out, const char* word, uint64_t length) {
  std::fprintf(out, "%s(%" PRIu64 ") = \"", word, length);
}

// The value of a hexadecimal digit of either case, or -1.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lines are read the way fgets() reads them into a 128-byte buffer: up to
// and including a line feed, or 127 characters, or what is left before the
// end of input. A test compares the whole piece read.
constexpr size_t line_size = 128;

// Reads one piece; returns its length, or -1 when the input has ended (or
// failed) before any character was read.
int read_line(FILE* stream, std::array<char, line_size>& line) {
  size_t n = 0;
  while (n < line_size - 1) {
    int c = getc_unlocked(stream);
    if (c == EOF) break;
    line[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  return n == 0 ? -1 : static_cast<int>(n);
}

// Reads a piece and tells whether it is exactly `expected`.
bool line_is(FILE* stream, std::string_view expected) {
  std::array<char, line_size> line;
  int n = read_line(stream, line);
  return n >= 0 && std::string_view(line.data(), n) == expected;
}

struct free_bytes {
  void operator()(unsigned char* p) const { std::free(p); }
};
using owned_bytes = std::unique_ptr<unsigned char, free_bytes>;

// Reads the length line and the bytes of one field into an owning pointer.
bool read_owned_field(FILE* stream, owned_bytes& bytes, uint64_t& length, uint64_t limit) {
  Datum field{nullptr, 0};
  int result = read_field(stream, &field, read_length(stream), limit);
  bytes.reset(field.bytes);
  length = field.length;
  return result == 0;
}

}  // namespace

void write_escaped(FILE* out, const unsigned char* bytes, uint64_t length) {
  // Byte by byte straight into the stream's buffer: the runs of plain bytes
  // in binary data are too short to be worth a call of their own.
  for (uint64_t i = 0; i < length; ++i) {
    unsigned char b = bytes[i];
    if (plain_bytes[b]) {
      putc_unlocked(b, out);
    } else {
      putc_unlocked('\\', out);
      putc_unlocked(upper_hex[b >> 4], out);
      putc_unlocked(upper_hex[b & 0x0F], out);
    }
  }
}

void write_record(FILE* out, Datum key, Datum value) {
  std::fputs("{\n", out);
  write_lead_in(out, "key", key.length);
  write_escaped(out, key.bytes, key.length);
  std::fputs("\"\n", out);
  write_lead_in(out, "data", value.length);
  write_escaped(out, value.bytes, value.length);
  std::fputs("\"\n}\n", out);
}

void print_escaped(const unsigned char* bytes, uint64_t length) {
  write_escaped(stdout, bytes, length);
}

int print_record(KIV*, Datum key, Datum value, void*) {
  write_record(stdout, key, value);
  return 0;
}

int64_t read_length(FILE* stream) {
  // Everything up to the first "(" is passed over unseen, whole lines
  // included: the word key or data, and the header lines of kivhdr -p.
  int c;
  do {
    c = getc_unlocked(stream);
    if (c == EOF) return -1;
  } while (c != '(');

  // Keep what comes up to the opening double quote of the field.
  std::array<char, line_size + 1> kept;
  size_t n = 0;
  for (;;) {
    c = getc_unlocked(stream);
    if (c == EOF) return -1;
    kept[n++] = static_cast<char>(c);
    if (c == '"') break;
    if (n == line_size) return -1;
  }
  kept[n] = '\0';

  // A decimal number at the start (blanks and a sign allowed); whatever
  // follows it up to the quote is not examined.
  char* end = nullptr;
  errno = 0;
  long long declared = std::strtoll(kept.data(), &end, 10);
  if (end == kept.data() || errno == ERANGE) return -1;
  return declared;
}

int read_field(FILE* stream, Datum* field, int64_t length, uint64_t limit) {
  if (length < 0 || static_cast<uint64_t>(length) > limit) return -1;
  // An empty field still gets a pointer: a null one would mean "no record".
  field->bytes = static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
  if (field->bytes == nullptr) return -1;
  field->length = static_cast<uint64_t>(length);

  unsigned char* out = field->bytes;
  for (uint64_t stored = 0; stored < field->length; ++stored) {
    int c = getc_unlocked(stream);
    if (c == EOF) {
      std::fputs("Unexpected EOF in data\n", stderr);
      return -1;
    }
    // The writer never puts a raw double quote inside a field: one that
    // arrives before the declared count makes the record malformed, so that
    // no byte is handed on that was not decoded.
    if (c == '"') return -1;
    if (c == '\\') {
      int hi = getc_unlocked(stream);
      if (hi == EOF) return -1;
      int lo = getc_unlocked(stream);
      if (lo == EOF) return -1;
      if (hex_value(hi) < 0 || hex_value(lo) < 0) {
        const char pair[] = {static_cast<char>(hi), static_cast<char>(lo)};
        std::fputs("Invalid hex: .2", stderr);
        std::fwrite(pair, 1, sizeof pair, stderr);
        std::fputc('\n', stderr);
        return -1;
      }
      c = hex_value(hi) * 16 + hex_value(lo);
    }
    out[stored] = static_cast<unsigned char>(c);
  }
  // The closing quote is read with the rest of the line by the caller.
  return 0;
}

read_outcome read_record(FILE* stream, Datum* key, Datum* value, uint64_t limit) {
  *key = Datum{nullptr, 0};
  *value = Datum{nullptr, 0};

  std::array<char, line_size> line;
  int n = read_line(stream, line);
  if (n < 0) return std::ferror(stream) ? read_outcome::malformed : read_outcome::end;
  if (std::string_view(line.data(), n) != "{\n") return read_outcome::malformed;

  owned_bytes key_bytes, value_bytes;
  uint64_t key_length = 0, value_length = 0;
  if (!read_owned_field(stream, key_bytes, key_length, limit) || !line_is(stream, "\"\n") ||
      !read_owned_field(stream, value_bytes, value_length, limit) || !line_is(stream, "\"\n") ||
      !line_is(stream, "}\n"))
    return read_outcome::malformed;

  *key = Datum{key_bytes.release(), key_length};
  *value = Datum{value_bytes.release(), value_length};
  return read_outcome::record;
}
