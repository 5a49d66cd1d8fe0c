// The dump text writer and reader on their own, through memory streams.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dumptext.h"

namespace {

using namespace std::string_literals;
using bytes = std::string;  // arbitrary bytes, NULs included

Datum as_datum(const bytes& b) {
  return Datum{reinterpret_cast<unsigned char*>(const_cast<char*>(b.data())), b.size()};
}

bytes of(Datum d) { return bytes(reinterpret_cast<const char*>(d.bytes), d.length); }

struct file_closer {
  void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// A readable stream holding `text`.
file_ptr input(const bytes& text) {
  file_ptr f(std::tmpfile());
  std::fwrite(text.data(), 1, text.size(), f.get());
  std::rewind(f.get());
  return f;
}

// What `write` puts on a stream.
template <typename F>
bytes written(F write) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  write(f);
  std::fclose(f);
  bytes out(buf, size);
  std::free(buf);
  return out;
}

bytes record_text(const bytes& key, const bytes& value) {
  return written([&](FILE* f) { write_record(f, as_datum(key), as_datum(value)); });
}

// ---- writer ------------------------------------------------------------------

struct escape_case {
  bytes raw;
  bytes text;
};

TEST(DumpTextWriter, EscapesEveryByteOutsideThePrintableRangeAndTheTwoSpecials) {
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
    bytes text = written([&](FILE* f) { write_escaped(f, as_datum(c.raw).bytes, c.raw.size()); });
    EXPECT_EQ(text, c.text) << "raw bytes: " << ::testing::PrintToString(c.raw);
  }
}

TEST(DumpTextWriter, WritesTheFourLinesOfARecord) {
  EXPECT_EQ(record_text("abc", "a\"b\n"),
            "{\n"
            "key(3) = \"abc\"\n"
            "data(4) = \"a\\22b\\0A\"\n"
            "}\n");
  EXPECT_EQ(record_text("", ""), "{\nkey(0) = \"\"\ndata(0) = \"\"\n}\n");
  EXPECT_EQ(record_text(bytes(1, '\0'), bytes(1000, 'x')),
            "{\nkey(1) = \"\\00\"\ndata(1000) = \"" + bytes(1000, 'x') + "\"\n}\n");
}

// ---- reader ------------------------------------------------------------------

struct record {
  bytes key, value;
  bool operator==(const record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const record& r) {
  return os << ::testing::PrintToString(r.key) << " => " << ::testing::PrintToString(r.value);
}

struct read_all_result {
  std::vector<record> records;
  read_outcome last;  // end or malformed
  bytes err;
};

read_all_result read_all(const bytes& text, uint64_t limit = no_field_limit) {
  file_ptr in = input(text);
  read_all_result r;
  ::testing::internal::CaptureStderr();
  for (;;) {
    Datum key, value;
    r.last = read_record(in.get(), &key, &value, limit);
    if (r.last != read_outcome::record) {
      EXPECT_EQ(key.bytes, nullptr);
      EXPECT_EQ(value.bytes, nullptr);
      break;
    }
    r.records.push_back({of(key), of(value)});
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
  bytes err = "";
};

const bytes example = "{\nkey(3) = \"abc\"\ndata(4) = \"a\\22b\\0A\"\n}\n";
const record example_record{"abc", "a\"b\n"};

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

TEST(DumpTextReader, ReadsRecordsUntilACleanEndOrTheFirstMalformedText) {
  for (const auto& c : reader_cases) {
    SCOPED_TRACE(c.what);
    read_all_result r = read_all(c.text);
    EXPECT_EQ(r.records, c.records);
    EXPECT_EQ(r.last, c.last);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(DumpTextReader, ADeclaredLengthAboveTheLimitIsMalformed) {
  const bytes text = "{\nkey(3) = \"abc\"\ndata(4) = \"abcd\"\n}\n";
  EXPECT_EQ(read_all(text, 4).last, read_outcome::end);
  read_all_result r = read_all(text, 3);
  EXPECT_TRUE(r.records.empty());
  EXPECT_EQ(r.last, read_outcome::malformed);
}

TEST(DumpTextReader, ReadLengthAndReadFieldOnTheirOwn) {
  file_ptr in = input("data( 12) = \"hello\\20world!\"\n");
  int64_t n = read_length(in.get());
  ASSERT_EQ(n, 12);
  Datum field{nullptr, 0};
  EXPECT_EQ(read_field(in.get(), &field, n), 0);
  EXPECT_EQ(of(field), "hello world!");
  std::free(field.bytes);
  // The closing quote is left for the line that follows.
  EXPECT_EQ(std::fgetc(in.get()), '"');

  // A zero length reads nothing but still hands out a pointer, since a null
  // one would stand for "no record".
  in = input("\"");
  field = Datum{nullptr, 99};
  EXPECT_EQ(read_field(in.get(), &field, 0), 0);
  EXPECT_NE(field.bytes, nullptr);
  EXPECT_EQ(field.length, 0u);
  EXPECT_EQ(std::fgetc(in.get()), '"');
  std::free(field.bytes);

  in = input("x");
  field = Datum{nullptr, 0};
  EXPECT_EQ(read_field(in.get(), &field, -3), -1);
  EXPECT_EQ(field.bytes, nullptr);
}

TEST(DumpTextReader, AFailedReadIsNotACleanEnd) {
  // Reading a directory fails at once (EISDIR) before any character.
  int fd = open("/", O_RDONLY);
  ASSERT_GE(fd, 0);
  file_ptr dir(fdopen(fd, "r"));
  ASSERT_NE(dir, nullptr);
  Datum key, value;
  EXPECT_EQ(read_record(dir.get(), &key, &value), read_outcome::malformed);
}

// ---- both --------------------------------------------------------------------

TEST(DumpText, RandomRecordsWithEveryByteValueReadBackUnchanged) {
  std::mt19937 rng(20261216);
  std::vector<record> records;
  bytes every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  records.push_back({every_byte, every_byte});
  records.push_back({"", ""});
  std::uniform_int_distribution<int> size(0, 3000), byte(0, 255);
  for (int i = 0; i < 200; ++i) {
    record r;
    r.key.resize(size(rng) / 10);
    r.value.resize(size(rng));
    for (char& c : r.key) c = static_cast<char>(byte(rng));
    for (char& c : r.value) c = static_cast<char>(byte(rng));
    records.push_back(r);
  }

  bytes text;
  for (const auto& r : records) text += record_text(r.key, r.value);
  // Only printable ASCII and line feeds, and every line feed ends a line of
  // the format: four per record.
  size_t line_feeds = 0;
  for (unsigned char c : text) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << int(c);
    line_feeds += c == '\n';
  }
  EXPECT_EQ(line_feeds, 4 * records.size());

  read_all_result r = read_all(text);
  EXPECT_EQ(r.last, read_outcome::end);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.records, records);
}

}  // namespace
