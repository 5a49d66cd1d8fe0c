// The dump text writer and reader on their own, through memory streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dumptext.h"
#include "kiv_records.h"

namespace {

using namespace std::string_literals;
using bytes = std::string;  // arbitrary bytes, NULs included
using harness::datum;
using harness::string_of;

// What `write` puts through a writer whose buffer holds `capacity` bytes.
template <typename F>
bytes written(F write, std::size_t capacity = dump_buffer_size) {
  // The writer works on a file descriptor, so a temporary file is used and read back afterwards.
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  const int fd = fileno(file);
  {
    // The writer lives in its own scope so it is destroyed before the file is read; flush()
    // returns 0 when all buffered text went out.
    dump_writer out(fd, capacity);
    write(out);
    EXPECT_EQ(out.flush(), 0);
  }
  // The length comes from seeking to the end; pread then reads from offset 0 whatever the current
  // offset is.
  bytes text(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  std::fclose(file);
  return text;
}

bytes record_text(const bytes& key, const bytes& value, std::size_t capacity = dump_buffer_size) {
  return written([&](dump_writer& out) { out.record(datum(key), datum(value)); }, capacity);
}

// A source that hands out `text` in pieces of at most `piece` bytes.
dump_reader::source pieces_of(const bytes& text, std::size_t piece) {
  // The lambda keeps its own copy of the text and its own offset, so each source made here reads
  // independently.
  return [text, piece, at = std::size_t{0}](std::span<char> into) mutable -> ssize_t {
    // Hands out no more than the piece size, the reader's free space and what is left; 0 means the
    // text is used up.
    const std::size_t n = std::min({piece, into.size(), text.size() - at});
    std::memcpy(into.data(), text.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  };
}

// How the input reaches the reader: the size of the pieces that one read
// hands out and the size of the reader's buffer. The small ones cut every
// line, escape and field at a buffer boundary somewhere.
struct feed {
  std::size_t piece, capacity;
};
// The first feed uses pieces of unlimited size with the default buffer; the others force small
// pieces, buffers smaller than one line, or both.
const std::vector<feed> feeds = {
    {std::size_t(-1), dump_buffer_size}, {1, 1}, {2, 3}, {3, 5}, {7, 64}, {1000, 10}};

// ---- writer ------------------------------------------------------------------

struct escape_case {
  bytes raw;
  bytes text;
};

TEST(DumpTextWriter, EscapesEveryByteOutsideThePrintableRangeAndTheTwoSpecials) {
  // Bytes outside 0x20..0x7E, and '"' and '\\', become a backslash and two upper-case hex digits,
  // e.g. a tab (0x09) becomes "\09"; space and '~' are the ends of the range and stay as they are.
  const std::vector<escape_case> cases = {
      {"", ""},
      {"abc", "abc"},
      {" ", " "},
      {"~", "~"},
      {bytes(1, '\0'), "\\00"},
      {"\t", "\\09"},
      {"\n", "\\0A"},
      {"\"", "\\22"},
      {"\\", "\\5C"},
      {"\x7F", "\\7F"},
      {"\x80", "\\80"},
      {"\xFF", "\\FF"},
      {"\x1F !", "\\1F !"},
      {"a\"b\n", "a\\22b\\0A"},
      {"key\\with\"both", "key\\5Cwith\\22both"},
  };
  for (const auto& c : cases) {
    bytes text = written(
        [&](dump_writer& out) { out.escaped(std::span(datum(c.raw).bytes, c.raw.size())); });
    EXPECT_EQ(text, c.text) << "raw bytes: " << ::testing::PrintToString(c.raw);
  }
}

TEST(DumpTextWriter, WritesTheFourLinesOfARecord) {
  // The number in parentheses is the raw byte count, not the escaped length: "a\"b\n" is 4 bytes
  // though it is written as 8 characters.
  EXPECT_EQ(record_text("abc", "a\"b\n"),
            "{\n"
            "key(3) = \"abc\"\n"
            "data(4) = \"a\\22b\\0A\"\n"
            "}\n");
  EXPECT_EQ(record_text("", ""), "{\nkey(0) = \"\"\ndata(0) = \"\"\n}\n");
  EXPECT_EQ(record_text(bytes(1, '\0'), bytes(1000, 'x')),
            "{\nkey(1) = \"\\00\"\ndata(1000) = \"" + bytes(1000, 'x') + "\"\n}\n");
}

TEST(DumpTextWriter, PutsLinesBetweenTheKeyAndTheDataLine) {
  EXPECT_EQ(written([](dump_writer& out) {
              // The third argument is written verbatim between the key line and the data line.
              out.record(datum("k"), datum("v\\"), "dmaster: -1\nrsn: 0\nflags: 0x0\n");
            }),
            "{\nkey(1) = \"k\"\ndmaster: -1\nrsn: 0\nflags: 0x0\ndata(2) = \"v\\5C\"\n}\n");
}

TEST(DumpTextWriter, TextLargerThanTheBufferGoesOutWhole) {
  bytes value(100000, '\0');
  // i * 7 truncated to a char cycles through all byte values; the expected text is built with the
  // same escape rule as above.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7);
  bytes expected_value;
  for (unsigned char c : value) {
    if (c >= 0x20 && c <= 0x7E && c != '"' && c != '\\') {
      expected_value += static_cast<char>(c);
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "\\%02X", c);
      expected_value += esc;
    }
  }
  const bytes expected = "{\nkey(3) = \"abc\"\ndata(100000) = \"" + expected_value + "\"\n}\n";
  // Buffers range from far smaller than the record to larger than all of it; the text must be the
  // same each time.
  for (size_t capacity : {64, 100, 4096, 1 << 20}) {
    SCOPED_TRACE("buffer of " + std::to_string(capacity));
    EXPECT_EQ(record_text("abc", value, capacity), expected);
  }
}

// Output that cannot be written: the failure is kept and flush() reports it
// with the errno of the failed write, however much text came after it.
TEST(DumpTextWriter, AFailedWriteIsReportedByFlush) {
  // Every write to /dev/full fails with ENOSPC.
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  {
    dump_writer out(full, 64);
    // Each record is longer than the 64-byte buffer, so writes, and failures, happen well before
    // flush().
    for (int i = 0; i < 100; ++i) out.record(datum("key"), datum(bytes(50, 'v')));
    errno = 0;
    EXPECT_EQ(out.flush(), -1);
    EXPECT_EQ(errno, ENOSPC);
    // The failure stays: a second flush still reports it.
    EXPECT_EQ(out.flush(), -1);
  }
  close(full);

  // A pipe whose reader is gone, with SIGPIPE ignored as a caller may have it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closing the read end makes any write to the pipe fail with EPIPE.
  close(fds[0]);
  struct sigaction ignore {
  }, old{};
  // With SIGPIPE ignored the failed write returns EPIPE instead of ending the test process.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  {
    dump_writer out(fds[1]);
    out.text("{\n");
    errno = 0;
    EXPECT_EQ(out.flush(), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  // Puts back whatever handler was in place before.
  sigaction(SIGPIPE, &old, nullptr);
  close(fds[1]);
}

// ---- reader ------------------------------------------------------------------

struct record {
  bytes key, value;
  bool operator==(const record&) const = default;
};

// Lets gtest show a mismatched record as key and value when a comparison fails.
std::ostream& operator<<(std::ostream& os, const record& r) {
  return os << ::testing::PrintToString(r.key) << " => " << ::testing::PrintToString(r.value);
}

struct read_all_result {
  std::vector<record> records;
  read_outcome last;  // end or malformed
  bytes err;
};

// Standard error is captured because the reader reports some malformed text there, and each case
// states what it must print.
read_all_result read_all(const bytes& text, uint64_t limit = no_field_limit, feed how = feeds[0]) {
  dump_reader in(pieces_of(text, how.piece), how.capacity);
  read_all_result r;
  ::testing::internal::CaptureStderr();
  for (;;) {
    Datum key, value;
    r.last = in.read_record(&key, &value, limit);
    if (r.last != read_outcome::record) {
      // A result other than a record must hand out no storage.
      EXPECT_EQ(key.bytes, nullptr);
      EXPECT_EQ(value.bytes, nullptr);
      break;
    }
    r.records.push_back({string_of(key), string_of(value)});
    // The bytes of each record belong to the caller, which frees them.
    std::free(key.bytes);
    std::free(value.bytes);
  }
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

struct reader_case {
  const char* what;
  bytes text;
  std::vector<record> records;  // read before the last outcome
  read_outcome last;
  // Most cases expect nothing on standard error.
  bytes err = "";
};

const bytes example = "{\nkey(3) = \"abc\"\ndata(4) = \"a\\22b\\0A\"\n}\n";
const record example_record{"abc", "a\"b\n"};

// With "0" and 127 blanks the quote is the 129th character after "(" and the field is refused;
// with 126 blanks it is the 128th and is accepted.
const std::vector<reader_case> reader_cases = {
    {"empty input is a clean end", "", {}, read_outcome::end},
    {"one record", example, {example_record}, read_outcome::end},
    {"two records",
     example + "{\nkey(1) = \"x\"\ndata(0) = \"\"\n}\n",
     {example_record, {"x", ""}},
     read_outcome::end},
    {"empty key and value", "{\nkey(0) = \"\"\ndata(0) = \"\"\n}\n", {{"", ""}}, read_outcome::end},
    {"lower-case hex digits",
     "{\nkey(1) = \"\\0a\"\ndata(2) = \"\\ff\\5c\"\n}\n",
     {{"\n", "\xFF\\"}},
     read_outcome::end},
    {"escaped printable bytes",
     "{\nkey(2) = \"\\41\\7E\"\ndata(0) = \"\"\n}\n",
     {{"A~", ""}},
     read_outcome::end},
    {"raw bytes of any value inside a field",
     "{\nkey(3) = \"a\n\0\"\ndata(1) = \"\xFF\"\n}\n"s,
     {{bytes("a\n\0", 3), "\xFF"}},
     read_outcome::end},
    {"any text before the ( and between the length and the quote",
     "{\nKEY IS(3 anything \"abc\"\nxx(0)\"\"\n}\n",
     {{"abc", ""}},
     read_outcome::end},
    {"blanks and a plus sign before the length",
     "{\nkey( +3) = \"abc\"\ndata(0) = \"\"\n}\n",
     {{"abc", ""}},
     read_outcome::end},
    {"header lines of kivhdr -p are passed over",
     "{\nkey(1) = \"k\"\ndmaster: -1\nrsn: 0\nflags: 0x0\ndata(3) = \"pay\"\n}\n",
     {{"k", "pay"}},
     read_outcome::end},
    {"a bare escaped value is not dump text", "hello\\0A", {}, read_outcome::malformed},
    {"trailing space after {",
     "{ \nkey(0) = \"\"\ndata(0) = \"\"\n}\n",
     {},
     read_outcome::malformed},
    {"carriage return before the line feed",
     "{\r\nkey(0) = \"\"\r\ndata(0) = \"\"\r\n}\r\n",
     {},
     read_outcome::malformed},
    {"declared length larger than the bytes present",
     "{\nkey(5) = \"abc\"\ndata(0) = \"\"\n}\n",
     {},
     read_outcome::malformed},
    {"early quote followed by a second one",
     "{\nkey(5) = \"abc\"\"\ndata(0) = \"\"\n}\n",
     {},
     read_outcome::malformed},
    {"declared length smaller than the bytes present",
     "{\nkey(2) = \"abc\"\ndata(0) = \"\"\n}\n",
     {},
     read_outcome::malformed},
    {"length -1", "{\nkey(-1) = \"\"\ndata(0) = \"\"\n}\n", {}, read_outcome::malformed},
    {"other negative length",
     "{\nkey(-7) = \"\"\ndata(0) = \"\"\n}\n",
     {},
     read_outcome::malformed},
    {"no digits after (", "{\nkey() = \"\"\ndata(0) = \"\"\n}\n", {}, read_outcome::malformed},
    {"length beyond 64 bits", "{\nkey(99999999999999999999) = \"\"\n", {}, read_outcome::malformed},
    {"no quote within 128 characters after (",
     "{\nkey(0" + bytes(127, ' ') + "\"\"\n",
     {},
     read_outcome::malformed},
    {"quote as the 128th character after (",
     "{\nkey(0" + bytes(126, ' ') + "\"\"\ndata(0)\"\"\n}\n",
     {{"", ""}},
     read_outcome::end},
    {"invalid hex escape",
     "{\nkey(1) = \"\\zz\"\ndata(0) = \"\"\n}\n",
     {},
     read_outcome::malformed,
     "Invalid hex: .2zz\n"},
    {"half a hex escape",
     "{\nkey(1) = \"\\0g\"\ndata(0) = \"\"\n}\n",
     {},
     read_outcome::malformed,
     "Invalid hex: .20g\n"},
    {"input ends after {", "{\n", {}, read_outcome::malformed},
    {"input ends inside the key",
     "{\nkey(3) = \"ab",
     {},
     read_outcome::malformed,
     "Unexpected EOF in data\n"},
    {"input ends inside the value",
     "{\nkey(1) = \"a\"\ndata(3) = \"xy",
     {},
     read_outcome::malformed,
     "Unexpected EOF in data\n"},
    {"input ends right after a backslash", "{\nkey(1) = \"\\A", {}, read_outcome::malformed},
    {"input ends before the closing quote", "{\nkey(1) = \"a", {}, read_outcome::malformed},
    {"input ends after the data line",
     "{\nkey(1) = \"a\"\ndata(0) = \"\"\n",
     {},
     read_outcome::malformed},
    {"no line feed after }", "{\nkey(1) = \"a\"\ndata(0) = \"\"\n}", {}, read_outcome::malformed},
    {"text after } on its line",
     "{\nkey(1) = \"a\"\ndata(0) = \"\"\n} \n",
     {},
     read_outcome::malformed},
    {"text after the closing quote",
     "{\nkey(1) = \"a\" \ndata(0) = \"\"\n}\n",
     {},
     read_outcome::malformed},
    {"no length line at all", "{\n}\n", {}, read_outcome::malformed},
    {"blank line between records",
     example + "\n" + example,
     {example_record},
     read_outcome::malformed},
    {"garbage after the last record", example + "x\n", {example_record}, read_outcome::malformed},
    {"a cut record after a whole one",
     example + "{\nkey(3) = \"abc\"\n",
     {example_record},
     read_outcome::malformed},
};

// Each case runs under every feed, so no result may depend on where pieces or buffers cut the
// text.
TEST(DumpTextReader, ReadsRecordsUntilACleanEndOrTheFirstMalformedText) {
  for (const feed& how : feeds) {
    for (const auto& c : reader_cases) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(how.piece) +
                   " into a buffer of " + std::to_string(how.capacity));
      read_all_result r = read_all(c.text, no_field_limit, how);
      EXPECT_EQ(r.records, c.records);
      EXPECT_EQ(r.last, c.last);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(DumpTextReader, ADeclaredLengthAboveTheLimitIsMalformed) {
  const bytes text = "{\nkey(3) = \"abc\"\ndata(4) = \"abcd\"\n}\n";
  // The limit applies to declared lengths: data(4) passes a limit of 4 but not 3, and a record
  // that fails yields nothing.
  EXPECT_EQ(read_all(text, 4).last, read_outcome::end);
  read_all_result r = read_all(text, 3);
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.last, read_outcome::malformed);
}

TEST(DumpTextReader, ReadLengthAndReadFieldOnTheirOwn) {
  // Pieces of 4 into a buffer of 8 make the field and its escape cross buffer boundaries.
  dump_reader in(pieces_of("data( 12) = \"hello\\20world!\"\n", 4), 8);
  int64_t n = in.read_length();
  ASSERT_EQ(n, 12);
  Datum field{nullptr, 0};
  // The 12 declared bytes are decoded from "hello\20world!", with the escape giving the space.
  EXPECT_EQ(in.read_field(&field, n), 0);
  EXPECT_EQ(string_of(field), "hello world!");
  std::free(field.bytes);
  // The closing quote is left for the line that follows.
  EXPECT_TRUE(in.line_is("\"\n"));

  // A zero length reads nothing but still hands out a pointer, since a null
  // one would stand for "no record".
  dump_reader quote(pieces_of("\"\n", 1));
  // The length is preset to 99 to show read_field sets it to 0.
  field = Datum{nullptr, 99};
  EXPECT_EQ(quote.read_field(&field, 0), 0);
  EXPECT_NE(field.bytes, nullptr);
  EXPECT_EQ(field.length, 0u);
  EXPECT_TRUE(quote.line_is("\"\n"));
  std::free(field.bytes);

  dump_reader x(pieces_of("x", 1));
  field = Datum{nullptr, 0};
  // A negative length is refused with -1 and no storage.
  EXPECT_EQ(x.read_field(&field, -3), -1);
  EXPECT_EQ(field.bytes, nullptr);
}

TEST(DumpTextReader, AFailedReadIsNotACleanEnd) {
  // Reading a directory fails at once (EISDIR) before any character.
  int fd = open("/", O_RDONLY);
  ASSERT_GE(fd, 0);
  dump_reader dir(fd);
  Datum key, value;
  EXPECT_EQ(dir.read_record(&key, &value), read_outcome::malformed);
  EXPECT_EQ(dir.error(), EISDIR);
  close(fd);

  // A read that fails after some records: those stay read, the rest is
  // malformed, whatever the text held so far.
  const bytes text = example + example;
  // The source fails with EIO once exactly one record's text has been handed out.
  dump_reader failing(
      [&, at = std::size_t{0}](std::span<char> into) mutable -> ssize_t {
        if (at == example.size()) {
          errno = EIO;
          return -1;
        }
        // Limiting each read to the end of the first record makes the failure fall exactly at the
        // record boundary.
        const std::size_t n = std::min(into.size(), example.size() - at);
        std::memcpy(into.data(), text.data() + at, n);
        at += n;
        return static_cast<ssize_t>(n);
      },
      16);
  ASSERT_EQ(failing.read_record(&key, &value), read_outcome::record);
  std::free(key.bytes);
  std::free(value.bytes);
  // The second record comes out malformed and error() keeps the errno of the failed read.
  EXPECT_EQ(failing.read_record(&key, &value), read_outcome::malformed);
  EXPECT_EQ(failing.error(), EIO);
}

// ---- both --------------------------------------------------------------------

// A pipe handed to the writer or the reader is made large enough for whole
// buffers (where the system allows it), so that neither side waits on every
// 64 KiB; other files are left as they are.
TEST(DumpText, APipeIsWidenedForWholeBuffers) {
  long most = 0;
  // The system's limit on pipe size; a missing or unreadable file leaves it at 0.
  if (FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
    if (std::fscanf(limit, "%ld", &most) != 1) most = 0;
    std::fclose(limit);
  }
  // Only root may grow a pipe past that limit, so the test is skipped when neither root nor the
  // limit allows four buffers.
  if (geteuid() != 0 && most < static_cast<long>(4 * dump_buffer_size)) {
    GTEST_SKIP() << "pipes may not grow to " << 4 * dump_buffer_size << " bytes here";
  }
  for (const bool writer : {true, false}) {
    SCOPED_TRACE(writer ? "writer" : "reader");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pipe starts smaller, so the later check shows the writer or reader grew it.
    ASSERT_LT(fcntl(fds[0], F_GETPIPE_SZ), static_cast<int>(4 * dump_buffer_size));
    if (writer) {
      // Construction alone must widen the pipe; nothing is written or read.
      dump_writer out(fds[1]);
    } else {
      dump_reader in(fds[0]);
    }
    // Checked on the read end for both cases, since the size is the pipe's and not one end's.
    EXPECT_EQ(fcntl(fds[0], F_GETPIPE_SZ), static_cast<int>(4 * dump_buffer_size));
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(DumpText, RandomRecordsWithEveryByteValueReadBackUnchanged) {
  // A fixed seed gives the same records on every run.
  std::mt19937 rng(20261216);
  std::vector<record> records;
  bytes every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  records.push_back({every_byte, every_byte});
  records.push_back({"", ""});
  std::uniform_int_distribution<int> size(0, 3000), byte(0, 255);
  for (int i = 0; i < 200; ++i) {
    record r;
    // Keys run up to 300 bytes and values up to 3000.
    r.key.resize(size(rng) / 10);
    r.value.resize(size(rng));
    for (char& c : r.key) c = static_cast<char>(byte(rng));
    for (char& c : r.value) c = static_cast<char>(byte(rng));
    records.push_back(r);
  }

  auto write_all = [&](dump_writer& out) {
    for (const auto& r : records) out.record(datum(r.key), datum(r.value));
  };
  bytes text = written(write_all);
  // A buffer of the smallest size cuts records, lines and escapes; the text
  // stays the same.
  EXPECT_EQ(written(write_all, 64), text);
  // Only printable ASCII and line feeds, and every line feed ends a line of
  // the format: four per record.
  size_t line_feeds = 0;
  for (unsigned char c : text) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << int(c);
    line_feeds += c == '\n';
  }
  // Line feeds inside keys and values are escaped, so each record adds exactly four: after "{",
  // the key line, the data line and "}".
  EXPECT_EQ(line_feeds, 4 * records.size());

  // The whole text at once, pieces of 3 into a buffer of 5, and pieces of 1000 into a buffer of
  // 10.
  for (const feed& how : {feeds[0], feeds[3], feeds[5]}) {
    read_all_result r = read_all(text, no_field_limit, how);
    EXPECT_EQ(r.last, read_outcome::end);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.records, records);
  }
}

}  // namespace
