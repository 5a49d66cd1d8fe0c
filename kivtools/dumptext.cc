// Dump text writer and reader (the format is described in dumptext.h).
#include "dumptext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/hex.h"
#include "util/io.h"
#include "util/memory.h"

namespace {

// The text of every byte value: up to three characters, and in the fourth
// place how many of them count. Four bytes are always copied and the output
// moves on by the count, so that escaping takes no branch per byte.
using escape = std::array<char, 4>;
constexpr std::array<escape, 256> escapes = [] {
  constexpr char upper_hex[] = "0123456789ABCDEF";
  std::array<escape, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x20 && b <= 0x7E && b != '"' && b != '\\') {
      t[b] = {static_cast<char>(b), 0, 0, 1};
    } else {
      t[b] = {'\\', upper_hex[b >> 4], upper_hex[b & 0x0F], 3};
    }
  }
  return t;
}();
constexpr std::size_t widest_escape = 3;

// Lines are read the way fgets() reads them into a 128-byte buffer, and the
// text between a "(" and the opening quote is kept to at most 128 characters.
constexpr std::size_t line_size = 128;

// The number at the start of the text between "(" and the opening quote, as
// strtoll() reads it: white space and a sign before the digits. -1 when
// there are no digits or the number does not fit 64 bits.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int64_t parse_length(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  const char* first = text.data() + i;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), magnitude);
  if (end == first || ec != std::errc{}) return -1;
  constexpr uint64_t largest = std::numeric_limits<int64_t>::max();
  if (!negative) return magnitude <= largest ? static_cast<int64_t>(magnitude) : -1;
  if (magnitude > largest + 1) return -1;
  return magnitude == largest + 1 ? std::numeric_limits<int64_t>::min()
                                  : -static_cast<int64_t>(magnitude);
}

void report_invalid_hex(int hi, int lo) {
  const char pair[] = {static_cast<char>(hi), static_cast<char>(lo)};
  std::fputs("Invalid hex: .2", stderr);
  std::fwrite(pair, 1, sizeof pair, stderr);
  std::fputc('\n', stderr);
}

// A pipe holds 64 KiB unless asked for more: the writer would wait four
// times for every buffer it hands on, and the reader be woken as often.
// A pipe as large as four buffers (1 MiB, as much as any process may ask
// for by default) lets both sides move whole buffers. Whether the pipe
// grows changes nothing but the number of waits, so a refusal is ignored.
void widen_if_pipe(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(4 * dump_buffer_size));
  }
}

using owned_bytes = util::unique_malloced<unsigned char>;

std::span<const unsigned char> bytes_of(Datum d) {
  return {d.bytes, static_cast<std::size_t>(d.length)};
}

}  // namespace

// ---- writer -----------------------------------------------------------------

dump_writer::dump_writer(int fd, std::size_t capacity)
    : fd_(fd),
      capacity_(std::max<std::size_t>(capacity, 64)),
      buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {
  widen_if_pipe(fd);
}

dump_writer::~dump_writer() { drain(); }

void dump_writer::drain() {
  const std::size_t used = std::exchange(used_, 0);
  if (error_ == 0) error_ = util::write_all(fd_, buffer_.get(), used);
}

void dump_writer::escaped(std::span<const unsigned char> bytes) {
  while (!bytes.empty() && error_ == 0) {
    // Each byte takes at most three characters, and the fourth character of
    // the last escape copied needs a place too.
    const std::size_t room = capacity_ - used_;
    if (room <= widest_escape) {
      drain();
      continue;
    }
    const std::size_t n = std::min(bytes.size(), (room - 1) / widest_escape);
    char* out = buffer_.get() + used_;
    for (const unsigned char b : bytes.first(n)) {
      std::memcpy(out, escapes[b].data(), sizeof(escape));
      out += escapes[b][3];
    }
    used_ = static_cast<std::size_t>(out - buffer_.get());
    bytes = bytes.subspan(n);
  }
}

void dump_writer::long_text(std::string_view text) {
  while (!text.empty() && error_ == 0) {
    if (used_ == capacity_) drain();
    const std::size_t n = std::min(text.size(), capacity_ - used_);
    std::memcpy(buffer_.get() + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
}

// "<word>(<length>) = \"" at the start of a key or data line; `open` is the
// word and its parenthesis.
void dump_writer::lead_in(std::string_view open, uint64_t length) {
  text(open);
  std::array<char, 32> rest;
  char* p = std::to_chars(rest.data(), rest.data() + 20, length).ptr;
  constexpr std::string_view close = ") = \"";
  p = std::copy(close.begin(), close.end(), p);
  text(std::string_view(rest.data(), static_cast<std::size_t>(p - rest.data())));
}

void dump_writer::record(Datum key, Datum value, std::string_view between) {
  text("{\n");
  lead_in("key(", key.length);
  escaped(bytes_of(key));
  text("\"\n");
  text(between);
  lead_in("data(", value.length);
  escaped(bytes_of(value));
  text("\"\n}\n");
}

int dump_writer::flush() {
  drain();
  if (error_ != 0) {
    errno = error_;
    return -1;
  }
  return 0;
}

namespace {

// Standard output, after whatever stdio still holds for it.
int stdout_after_stdio() {
  std::fflush(stdout);
  return STDOUT_FILENO;
}

}  // namespace

dump_writer& standard_output() {
  static dump_writer out(stdout_after_stdio());
  return out;
}

void print_escaped(const unsigned char* bytes, uint64_t length) {
  standard_output().escaped({bytes, static_cast<std::size_t>(length)});
}

int print_record(KIV*, Datum key, Datum value, void*) {
  standard_output().record(key, value);
  return 0;
}

int print_flush() { return standard_output().flush(); }

// ---- reader -----------------------------------------------------------------

dump_reader::dump_reader(int fd, std::size_t capacity)
    : dump_reader(
          [fd](std::span<char> into) { return util::read_some(fd, into.data(), into.size()); },
          capacity) {
  widen_if_pipe(fd);
}

dump_reader::dump_reader(source from, std::size_t capacity)
    : from_(std::move(from)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      buffer_(std::make_unique_for_overwrite<char[]>(capacity_)),
      pos_(buffer_.get()),
      end_(buffer_.get()) {}

bool dump_reader::fill() {
  if (pos_ != end_) return true;
  if (ended_) return false;
  const ssize_t n = from_(std::span<char>(buffer_.get(), capacity_));
  if (n <= 0 || static_cast<std::size_t>(n) > capacity_) {
    ended_ = true;
    if (n != 0) error_ = n < 0 ? errno : EIO;
    return false;
  }
  pos_ = buffer_.get();
  end_ = pos_ + n;
  return true;
}

int dump_reader::get() {
  if (!fill()) return -1;
  return static_cast<unsigned char>(*pos_++);
}

// Copies input into `into` from its n-th byte on, up to and including the
// first `stop`, and tells whether the stop was copied: false when `into` is
// full or the input has ended first.
bool dump_reader::copy_through(char stop, std::span<char> into, std::size_t& n) {
  while (n < into.size() && fill()) {
    const std::size_t avail = std::min<std::size_t>(end_ - pos_, into.size() - n);
    const auto* found = static_cast<const char*>(std::memchr(pos_, stop, avail));
    const std::size_t take = found != nullptr ? static_cast<std::size_t>(found - pos_) + 1 : avail;
    std::memcpy(into.data() + n, pos_, take);
    n += take;
    pos_ += take;
    if (found != nullptr) return true;
  }
  return false;
}

// Reads one piece; returns its length, or -1 when the input has ended (or
// failed) before any character was read.
int dump_reader::read_line(std::span<char> line) {
  std::size_t n = 0;
  copy_through('\n', line.first(line.size() - 1), n);
  return n == 0 ? -1 : static_cast<int>(n);
}

bool dump_reader::line_is(std::string_view expected) {
  std::array<char, line_size> line;
  const int n = read_line(line);
  return n >= 0 && std::string_view(line.data(), static_cast<std::size_t>(n)) == expected;
}

int64_t dump_reader::read_length() {
  // Everything up to the first "(" is passed over unseen, whole lines
  // included: the word key or data, and the header lines of kivhdr -p.
  for (;;) {
    if (!fill()) return -1;
    const auto* open = static_cast<const char*>(std::memchr(pos_, '(', end_ - pos_));
    if (open != nullptr) {
      pos_ = open + 1;
      break;
    }
    pos_ = end_;
  }

  // Keep what comes up to the opening double quote of the field, the quote
  // included: at most 128 characters.
  std::array<char, line_size> kept;
  std::size_t n = 0;
  if (!copy_through('"', kept, n)) return -1;
  // Whatever follows the number up to the quote is not examined.
  return parse_length(std::string_view(kept.data(), n - 1));
}

int dump_reader::read_field(Datum* field, int64_t length, uint64_t limit) {
  if (length < 0 || static_cast<uint64_t>(length) > limit) return -1;
  // An empty field still gets a pointer: a null one would mean "no record".
  field->bytes = static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
  if (field->bytes == nullptr) return -1;
  field->length = static_cast<uint64_t>(length);

  unsigned char* out = field->bytes;
  uint64_t left = field->length;
  while (left > 0) {
    if (!fill()) {
      std::fputs("Unexpected EOF in data\n", stderr);
      return -1;
    }
    // Decode what the buffer holds; an escape cut by the buffer's end is
    // read on its own below.
    const auto* p = reinterpret_cast<const unsigned char*>(pos_);
    const auto* end = reinterpret_cast<const unsigned char*>(end_);
    // The bulk, without a branch on the data: each step decodes one byte,
    // an escape or a plain character, picked by conditional moves. A quote
    // or a bad escape leaves it to the careful loop below, which reports it.
    while (left > 0 && end - p >= 3) {
      const unsigned c = p[0];
      const int hi = util::hex_value(p[1]), lo = util::hex_value(p[2]);
      const unsigned escape = c == '\\';
      const unsigned bad_hex = (hi | lo) < 0;
      if ((escape & bad_hex) | (c == '"')) break;
      const unsigned mask = 0u - escape;  // all ones for an escape
      *out++ =
          static_cast<unsigned char>((static_cast<unsigned>(hi * 16 + lo) & mask) | (c & ~mask));
      p += 1 + 2 * escape;
      --left;
    }
    while (left > 0 && p != end) {
      const unsigned char c = *p;
      if (c == '\\' && end - p >= 3) {
        const int hi = util::hex_value(p[1]), lo = util::hex_value(p[2]);
        if (hi < 0 || lo < 0) {
          report_invalid_hex(p[1], p[2]);
          pos_ = reinterpret_cast<const char*>(p + 3);
          return -1;
        }
        *out++ = static_cast<unsigned char>(hi * 16 + lo);
        p += 3;
      } else if (c == '\\') {
        break;
      } else if (c == '"') {
        // The writer never puts a raw double quote inside a field: one that
        // arrives before the declared count makes the record malformed, so
        // that no byte is handed on that was not decoded.
        pos_ = reinterpret_cast<const char*>(p + 1);
        return -1;
      } else {
        *out++ = c;
        ++p;
      }
      --left;
    }
    pos_ = reinterpret_cast<const char*>(p);
    if (left > 0 && p != end) {
      // A backslash with fewer than two characters after it in the buffer.
      ++pos_;
      const int hi = get();
      if (hi < 0) return -1;
      const int lo = get();
      if (lo < 0) return -1;
      if (util::hex_value(hi) < 0 || util::hex_value(lo) < 0) {
        report_invalid_hex(hi, lo);
        return -1;
      }
      *out++ = static_cast<unsigned char>(util::hex_value(hi) * 16 + util::hex_value(lo));
      --left;
    }
  }
  // The closing quote is read with the rest of the line by the caller.
  return 0;
}

read_outcome dump_reader::read_record(Datum* key, Datum* value, uint64_t limit) {
  *key = Datum{nullptr, 0};
  *value = Datum{nullptr, 0};

  std::array<char, line_size> line;
  const int n = read_line(line);
  if (n < 0) return error_ != 0 ? read_outcome::malformed : read_outcome::end;
  if (std::string_view(line.data(), static_cast<std::size_t>(n)) != "{\n") {
    return read_outcome::malformed;
  }

  // Reads the length and the bytes of one field into an owning pointer.
  auto read_owned_field = [&](owned_bytes& bytes, uint64_t& length) {
    Datum field{nullptr, 0};
    const int result = read_field(&field, read_length(), limit);
    bytes.reset(field.bytes);
    length = field.length;
    return result == 0;
  };
  owned_bytes key_bytes, value_bytes;
  uint64_t key_length = 0, value_length = 0;
  if (!read_owned_field(key_bytes, key_length) || !line_is("\"\n") ||
      !read_owned_field(value_bytes, value_length) || !line_is("\"\n") || !line_is("}\n")) {
    return read_outcome::malformed;
  }

  *key = Datum{key_bytes.release(), key_length};
  *value = Datum{value_bytes.release(), value_length};
  return read_outcome::record;
}
