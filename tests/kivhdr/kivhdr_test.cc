// kivhdr's commands run as programs, the shared and the static build alike,
// on databases made here through libkiv.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kiv.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "kiv_records.h"

namespace {

using Records = harness::record_list;
using Contents = harness::record_map;
using harness::datum;

// A header in the host's byte order, 20 or 24 bytes long.
std::string header(uint64_t rsn, int32_t dmaster, uint32_t reserved, uint32_t flags,
                   uint32_t padding = 0, std::size_t size = 24) {
  // Lays the fields out at fixed offsets in host byte order: rsn in bytes 0 to 7, dmaster in 8 to
  // 11, reserved in 12 to 15, flags in 16 to 19 and padding in 20 to 23. The size argument then
  // decides how much of this is kept.
  unsigned char b[24];
  std::memcpy(b, &rsn, 8);
  std::memcpy(b + 8, &dmaster, 4);
  std::memcpy(b + 12, &reserved, 4);
  std::memcpy(b + 16, &flags, 4);
  std::memcpy(b + 20, &padding, 4);
  // Only the first size bytes are kept, so a size of 20 drops the padding word and leaves the
  // other four fields as they are.
  return std::string(reinterpret_cast<char*>(b), size);
}

// Gives the same first 20 bytes as header() with the padding cut off, which is what a database
// written with 20-byte headers holds.
std::string header20(uint64_t rsn, int32_t dmaster, uint32_t reserved, uint32_t flags) {
  return header(rsn, dmaster, reserved, flags, 0, 20);
}

// Holds rsn 0, dmaster -1 and zeros elsewhere. The dump prints this as "dmaster: -1", "rsn: 0",
// "flags: 0x0" when a value has no header, and convert writes it into the output when the input
// has none (-s 0).
const std::string default24 = header(0, -1, 0, 0);
const std::string default20 = default24.substr(0, 20);

// O_EXCL makes every database a new file, so callers must use a fresh name each time. KIV_INSERT
// makes a duplicate key in the list fail the assertion instead of silently replacing the earlier
// value.
void make_db(const std::filesystem::path& p, const Records& records) {
  KIV* db = kiv_open(p.c_str(), 0, KIV_DEFAULT, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_NE(db, nullptr) << p;
  for (const auto& [k, v] : records)
    ASSERT_EQ(kiv_store(db, datum(k), datum(v), KIV_INSERT), 0) << kiv_errorstr(db);
  ASSERT_EQ(kiv_close(db), 0);
}

// The records in the library's traversal order.
Records traversed(const std::filesystem::path& p) {
  // A failed read is recorded as a test failure but still yields an empty list, so the comparisons
  // that follow run and report too.
  auto records = harness::read_records<Records>(p.c_str());
  EXPECT_TRUE(records) << p;
  return records.value_or(Records{});
}

// Used where only the set of records matters: comparing these needs no agreement on the library's
// traversal order.
Contents contents(const std::filesystem::path& p) {
  const Records r = traversed(p);
  return Contents(r.begin(), r.end());
}

// The dump split into its record texts, sorted: the traversal order is the
// library's. Anything after the last "}" line stays as a piece of its own.
std::vector<std::string> record_texts(const std::string& out) {
  // Each piece runs up to and including its closing "\n}\n", and the next search starts just past
  // it. For example, "{\nA\n}\n{\nB\n}\n" gives the two pieces "{\nA\n}\n" and "{\nB\n}\n".
  std::vector<std::string> texts;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find("\n}\n", start)) != std::string::npos; start = end + 3)
    texts.push_back(out.substr(start, end + 3 - start));
  // Any output after the last record is kept as its own piece, so stray text makes the comparison
  // fail instead of vanishing.
  if (start < out.size()) texts.push_back(out.substr(start));
  // Sorting makes the expected lists independent of traversal order: "{\nkey(0)" sorts before
  // "{\nkey(4)", which sorts before "{\nkey(5)".
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The tool prints this on stderr, with exit status 255, for every command line it rejects without
// a more specific message.
const std::string usage =
    "Usage: kivhdr dump [-e] [-p] [-s{0|32|64}] <idb>\n"
    "       kivhdr convert [-e] [-s{0|32|64}] [-o{0|32|64}] <idb> <odb>\n"
    "       kivhdr {help|-h}\n";

// Expected once per record whose padding bytes, as far as they were read, are not all zero.
const std::string padding_warning = "Warning: header padding isn't zero! Wrong header size?\n";

// The fixture is parameterised by the name of the build under test. path() from TempDirTest places
// each file in the test's own directory.
class Kivhdr : public harness::TempDirTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Runs the build under test, started under the name "kivhdr".
  harness::Result kivhdr(const std::vector<std::string>& args) {
    // The usage and help texts take the program name from argv[0]. Fixing it to "kivhdr" makes
    // both builds print identical texts.
    harness::RunOptions opts;
    opts.argv0 = "kivhdr";
    return harness::run(harness::tool_path(GetParam()), args, opts);
  }
  // Builds the database through libkiv and returns its path as the command-line argument.
  std::string db(const std::string& name, const Records& records) {
    const auto p = path(name);
    make_db(p, records);
    return p.string();
  }
};

// The expected help text comes from the source tree rather than being copied into the test.
std::string help_text() {
  return harness::read_file(std::string(SUITE_SOURCE_DIR) + "/tests/kivhdr/help.txt");
}

// The cases pin down option parsing. -h or help wins over everything after it, but an invalid
// option before it is reported first. -s and -o accept only 0, 32 or 64. -S and -O reject negative
// and overflowing numbers. Trailing junk such as "32abc" and an empty -s argument still lead to
// help.
TEST_P(Kivhdr, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string help = help_text();
  const std::string missing = path("missing").string();
  const std::vector<Case> cases = {
      {{}, 255, "", usage},
      {{"help"}, 0, help, ""},
      {{"help", "dump", "x", "y"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"-h", "dump", missing}, 0, help, ""},
      {{"-p", "-h", "-x"}, 0, help, ""},
      {{"dump"}, 255, "", usage},
      {{"dump", missing, missing}, 255, "", usage},
      {{"convert", missing}, 255, "", usage},
      {{"convert", missing, missing, missing}, 255, "", usage},
      {{"Dump", missing}, 255, "", usage},
      {{"-x", "help"}, 255, "", "kivhdr: invalid option -- 'x'\n" + usage},
      {{"help", "-s"}, 255, "", "kivhdr: option requires an argument -- 's'\n" + usage},
      {{"-s", "16", "help"}, 255, "", usage},
      {{"-s", "20", "help"}, 255, "", usage},
      {{"-s", "64", "-o", "1", "help"}, 255, "", usage},
      {{"-S", "-1", "help"}, 255, "", usage},
      {{"-O", "-24", "help"}, 255, "", usage},
      {{"-S", "99999999999999999999", "help"}, 255, "", usage},
      {{"-s", "32abc", "-S", "30", "-o", "0", "-O", "7", "help"}, 0, help, ""},
      {{"-s", "", "help"}, 0, help, ""},
      {{"dump", missing}, 255, "", "kivopen in: No such file or directory\n"},
      {{"convert", missing, path("out").string()},
       255,
       "",
       "kivopen in: No such file or directory\n"},
  };
  // The trace names the full command line, so a failure points at the case that produced it.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE("kivhdr" + line);
    const auto r = kivhdr(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // None of the failing convert cases may leave an output database behind: a missing input is
  // reported before "out" is ever created.
  EXPECT_FALSE(std::filesystem::exists(path("out")));
}

TEST_P(Kivhdr, TextsNameTheProgramAsStarted) {
  harness::RunOptions opts;
  opts.argv0 = "./hdr-tool";
  // With no arguments at all the usage text goes to stderr, naming the program exactly as argv[0]
  // gave it.
  const auto u = harness::run(harness::tool_path(GetParam()), {}, opts);
  EXPECT_EQ(u.status, 255);
  EXPECT_EQ(u.err,
            "Usage: ./hdr-tool dump [-e] [-p] [-s{0|32|64}] <idb>\n"
            "       ./hdr-tool convert [-e] [-s{0|32|64}] [-o{0|32|64}] <idb> <odb>\n"
            "       ./hdr-tool {help|-h}\n");
  const auto h = harness::run(harness::tool_path(GetParam()), {"help"}, opts);
  EXPECT_EQ(h.status, 0);
  const std::string help = help_text();
  // Only the first line of help.txt, which names the program, may differ. The rest of the text
  // must match byte for byte.
  EXPECT_EQ(h.out, "Usage: ./hdr-tool [options] <command>\n" + help.substr(help.find('\n') + 1));
}

// One record per case, so that the whole output is known byte for byte.
TEST_P(Kivhdr, DumpOneRecord) {
  struct Case {
    const char* what;
    std::string value;
    std::vector<std::string> options;
    std::string out;
    std::string err;
  };
  // pad differs from h only in a non-zero padding word, so the dump must give the same output as
  // for h plus the padding warning.
  const std::string h = header(7, 3, 0xAABBCCDD, 0x1F);
  const std::string pad = header(7, 3, 0xAABBCCDD, 0x1F, 0x01000000);
  // Bytes 20 and 21 zero, byte 22 not: only copied padding bytes count.
  const std::string h22 = header(1, 2, 3, 4, 0x00050000);
  // Seven header bytes followed by the payload "rest". With -S 7 they fill rsn's low seven bytes
  // on a little-endian host, and the eighth byte stays at the default 0, which is why rsn reads
  // 1976943448883713.
  const std::string seven("\x01\x02\x03\x04\x05\x06\x07rest", 11);
  // Every record is stored under the two-byte key "k\n", which the dump writes as its length plus
  // an escaped string.
  const std::string key_line = "{\nkey(2) = \"k\\0A\"\n";
  // The 24 bytes of h as the dump escapes them. These appear when -s 0 makes the header part of
  // the payload: data(29) is 24 header bytes plus the 5 of "hello".
  const std::string h_escaped =
      "\\07\\00\\00\\00\\00\\00\\00\\00\\03\\00\\00\\00\\DD\\CC\\BB\\AA\\1F\\00\\00\\00\\00\\00\\00"
      "\\00";
  // The -p lines come in the order dmaster, rsn, flags; reserved and padding are never printed.
  const std::string lines724 = "dmaster: 3\nrsn: 7\nflags: 0x1F\n";
  const std::string dflt = "dmaster: -1\nrsn: 0\nflags: 0x0\n";
  // -s 64, 32 and 0 mean 24, 20 and no header bytes, while -S gives the count directly, capped at
  // 24. The last of the two wins. Reading a 24-byte header with -s 32 leaves its four zero padding
  // bytes in the payload, giving data(9). A value with an empty payload is left out unless -e is
  // given. A value too short for the header only produces a message on stderr.
  const std::vector<Case> cases = {
      {"default size", h + "hello", {}, key_line + "data(5) = \"hello\"\n}\n", ""},
      {"-p", h + "hello", {"-p"}, key_line + lines724 + "data(5) = \"hello\"\n}\n", ""},
      {"-s 64 -p",
       h + "hello",
       {"-s", "64", "-p"},
       key_line + lines724 + "data(5) = \"hello\"\n}\n",
       ""},
      {"-S 30 is 24",
       h + "hello",
       {"-S", "30", "-p"},
       key_line + lines724 + "data(5) = \"hello\"\n}\n",
       ""},
      {"header fields at their widths",
       header(UINT64_MAX, INT32_MIN, 0xFFFFFFFF, 0xDEADBEEF) + "x",
       {"-p"},
       key_line + "dmaster: -2147483648\nrsn: 18446744073709551615\nflags: 0xDEADBEEF\n" +
           "data(1) = \"x\"\n}\n",
       ""},
      {"-s 0: whole value, default header",
       h + "hello",
       {"-s", "0", "-p"},
       key_line + dflt + "data(29) = \"" + h_escaped + "hello\"\n}\n",
       ""},
      {"-s 0 -S 24: the last wins",
       h + "hello",
       {"-s", "0", "-S", "24", "-p"},
       key_line + lines724 + "data(5) = \"hello\"\n}\n",
       ""},
      {"-S 7: the rest of the header stays default",
       seven,
       {"-S", "7", "-p"},
       key_line + "dmaster: -1\nrsn: 1976943448883713\nflags: 0x0\ndata(4) = \"rest\"\n}\n",
       ""},
      {"24-byte header read with -s 32",
       h + "hello",
       {"-s", "32"},
       key_line + "data(9) = \"\\00\\00\\00\\00hello\"\n}\n",
       ""},
      {"padding not zero",
       pad + "hello",
       {"-p"},
       key_line + lines724 + "data(5) = \"hello\"\n}\n",
       padding_warning},
      {"-S 22: padding bytes past the header are payload",
       h22 + "z",
       {"-S", "22"},
       key_line + "data(3) = \"\\05\\00z\"\n}\n",
       ""},
      {"-S 23: a copied padding byte counts",
       h22 + "z",
       {"-S", "23"},
       key_line + "data(2) = \"\\00z\"\n}\n",
       padding_warning},
      {"-o and -O change nothing",
       h + "hello",
       {"-o", "0", "-O", "3"},
       key_line + "data(5) = \"hello\"\n}\n",
       ""},
      {"empty record skipped", h, {"-p"}, "", ""},
      {"empty record with -e", h, {"-e", "-p"}, key_line + lines724 + "data(0) = \"\"\n}\n", ""},
      {"empty value, no header", "", {"-s", "0"}, "", ""},
      {"empty value, no header, -e",
       "",
       {"-s", "0", "-e", "-p"},
       key_line + dflt + "data(0) = \"\"\n}\n",
       ""},
      {"escaping",
       h + std::string("\x00\x09\x0A\x22\x5C\x7F\x80\xFF \x7E", 10),
       {},
       key_line + "data(10) = \"\\00\\09\\0A\\22\\5C\\7F\\80\\FF ~\"\n}\n",
       ""},
      {"too short",
       h.substr(0, 23),
       {},
       "",
       "Value too short to contain a lumo header: \"k\\0A\" = \"" +
           h_escaped.substr(0, h_escaped.size() - 3) + "\"\n"},
      {"too short for -S 3",
       "ab",
       {"-S", "3"},
       "",
       "Value too short to contain a lumo header: \"k\\0A\" = \"ab\"\n"},
  };
  // Numbering the files keeps every database new, as O_EXCL in make_db demands.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = db("db" + std::to_string(n++), {{"k\n", c.value}});
    std::vector<std::string> args = c.options;
    args.push_back("dump");
    args.push_back(file);
    const auto r = kivhdr(args);
    // Even the "too short" cases end with status 0: a short value is reported, not treated as an
    // error of the run.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_P(Kivhdr, DumpWholeDatabase) {
  // "empty" has a header and no payload, so only the -e dump shows it. The record with the empty
  // key is dumped like any other.
  const std::string file = db("db", {
                                        {"alpha", header(1, 10, 0, 0x1) + "first"},
                                        {"beta", header(2, 20, 0, 0x2) + "second"},
                                        {"empty", header(3, 30, 0, 0x3)},
                                        {"", header(4, 40, 0, 0x4) + "no key"},
                                    });
  const auto plain = kivhdr({"dump", file});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(record_texts(plain.out), (std::vector<std::string>{
                                         "{\nkey(0) = \"\"\ndata(6) = \"no key\"\n}\n",
                                         "{\nkey(4) = \"beta\"\ndata(6) = \"second\"\n}\n",
                                         "{\nkey(5) = \"alpha\"\ndata(5) = \"first\"\n}\n",
                                     }));

  const auto with_headers = kivhdr({"dump", "-e", "-p", file});
  EXPECT_EQ(with_headers.status, 0);
  EXPECT_EQ(record_texts(with_headers.out),
            (std::vector<std::string>{
                "{\nkey(0) = \"\"\ndmaster: 40\nrsn: 4\nflags: 0x4\ndata(6) = \"no key\"\n}\n",
                "{\nkey(4) = \"beta\"\ndmaster: 20\nrsn: 2\nflags: 0x2\ndata(6) = \"second\"\n}\n",
                "{\nkey(5) = \"alpha\"\ndmaster: 10\nrsn: 1\nflags: 0x1\ndata(5) = \"first\"\n}\n",
                "{\nkey(5) = \"empty\"\ndmaster: 30\nrsn: 3\nflags: 0x3\ndata(0) = \"\"\n}\n",
            }));

  // A database with no records gives no output at all, not even a separator.
  const auto none = kivhdr({"dump", db("empty-db", {})});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
}

// A dump whose text cannot be written whole does not end with success.
TEST_P(Kivhdr, DumpOntoAFullDevice) {
  const std::string file = db("db", {{"k", header(1, 1, 1, 1) + "payload"}});
  // /dev/full makes every write fail with ENOSPC. exec makes the shell's exit status the tool's
  // own.
  const auto r =
      harness::sh("exec '" + harness::tool_path(GetParam()) + "' dump '" + file + "' >/dev/full");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "write stdout: No space left on device\n");
}

// A database written with 20-byte headers, read with the default 24.
TEST_P(Kivhdr, TwentyByteHeadersReadAsTwentyFour) {
  // Read with 24-byte headers, the first four payload bytes become padding. "ABCD" and "\x01xyz"
  // are non-zero and raise the warning, the four zero bytes do not, so only the text after them
  // stays payload: data(9) and data(5).
  const std::string all_long =
      db("long", {
                     {"a", header20(1, 1, 0, 0) + "ABCDpayload-a"},
                     {"b", header20(2, 2, 0, 0) + "\x01xyzpayload-b"},
                     {"z", header20(3, 3, 0, 0) + std::string(4, '\0') + "zeros"},
                 });
  const auto r = kivhdr({"dump", all_long});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(record_texts(r.out), (std::vector<std::string>{
                                     "{\nkey(1) = \"a\"\ndata(9) = \"payload-a\"\n}\n",
                                     "{\nkey(1) = \"b\"\ndata(9) = \"payload-b\"\n}\n",
                                     "{\nkey(1) = \"z\"\ndata(5) = \"zeros\"\n}\n",
                                 }));
  // One warning for each record whose first payload bytes are not all zero.
  EXPECT_EQ(r.err, padding_warning + padding_warning);

  // A value shorter than 24 bytes stops the traversal where it stands.
  const std::string with_short =
      db("short", {
                      {"a", header20(1, 1, 0, 0) + "ABCDpayload-a"},
                      {"s", header20(2, 2, 0, 0) + "ab"},
                      {"z", header20(3, 3, 0, 0) + std::string(4, '\0') + "zeros"},
                  });
  // The expected output follows the library's traversal order, because the run stops at "s"
  // wherever "s" falls in it. Records after "s" must not appear.
  std::string expected_out, expected_err;
  for (const auto& [key, value] : traversed(with_short)) {
    if (key == "s") {
      // The value of "s" is 22 bytes, 20 of header plus "ab", fewer than the 24 needed. The
      // message escapes all 22: rsn 2, dmaster 2, reserved 0, flags 0, then "ab".
      expected_err += "Value too short to contain a lumo header: \"s\" = \"\\02" +
                      std::string("\\00\\00\\00\\00\\00\\00\\00") + "\\02\\00\\00\\00" +
                      "\\00\\00\\00\\00\\00\\00\\00\\00ab\"\n";
      break;
    }
    if (key == "a") {
      expected_out += "{\nkey(1) = \"a\"\ndata(9) = \"payload-a\"\n}\n";
      expected_err += padding_warning;
    } else {
      expected_out += "{\nkey(1) = \"z\"\ndata(5) = \"zeros\"\n}\n";
    }
  }
  const auto s = kivhdr({"dump", with_short});
  // The early stop still gives status 0.
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, expected_out);
  EXPECT_EQ(s.err, expected_err);
}

TEST_P(Kivhdr, Convert) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    Records in;
    Contents out;
    std::string err;
  };
  // Every field carries distinctive non-zero bytes, so any truncation or shift shows in the
  // output.
  const std::string h24 = header(0x1122334455667788ull, -7, 0xCAFEF00D, 0x80000001);
  const std::string h24pad = header(0x1122334455667788ull, -7, 0xCAFEF00D, 0x80000001, 0x0A0B0C0D);
  const std::string h20 = h24.substr(0, 20);
  const std::string zero4(4, '\0');
  // The key holds a NUL, a 0xFF and a quote, to check that convert copies keys byte for byte.
  const std::string key("k\0\xFF\"", 4);
  // Going from 20 to 24 bytes appends four zero bytes, and going from 24 to 20 drops the padding.
  // Non-zero padding warns whether it is kept or dropped. -O takes a byte count, capped at 24.
  // With -S 7 the output header is those seven input bytes followed by the rest of the default
  // header.
  const std::vector<Case> cases = {
      {"24 to 24 keeps the padding",
       {},
       {{key, h24pad + "p"}},
       {{key, h24pad + "p"}},
       padding_warning},
      {"20 to 24", {"-s", "32", "-o", "64"}, {{key, h20 + "p"}}, {{key, h20 + zero4 + "p"}}, ""},
      {"24 to 20 drops the padding",
       {"-o", "32"},
       {{key, h24pad + "p"}},
       {{key, h20 + "p"}},
       padding_warning},
      {"20 to 20", {"-s", "32", "-o", "32"}, {{key, h20 + "p"}}, {{key, h20 + "p"}}, ""},
      {"0 to 20", {"-s", "0", "-o", "32"}, {{key, "p"}}, {{key, default20 + "p"}}, ""},
      {"0 to 24", {"-s", "0"}, {{key, "p"}}, {{key, default24 + "p"}}, ""},
      {"24 to 0", {"-o", "0"}, {{key, h24 + "p"}}, {{key, "p"}}, ""},
      {"-O 7", {"-O", "7"}, {{key, h24 + "p"}}, {{key, h24.substr(0, 7) + "p"}}, ""},
      {"-O 30 is 24", {"-s", "32", "-O", "30"}, {{key, h20 + "p"}}, {{key, h20 + zero4 + "p"}}, ""},
      {"-S 7 -O 24",
       {"-S", "7"},
       {{key, "1234567p"}},
       {{key, "1234567" + default24.substr(7) + "p"}},
       ""},
      {"-p changes nothing", {"-p", "-o", "0"}, {{key, h24 + "p"}}, {{key, "p"}}, ""},
      {"empty records skipped", {}, {{"e", h24}, {"f", h24 + "full"}}, {{"f", h24 + "full"}}, ""},
      {"empty records with -e", {"-e", "-o", "32"}, {{"e", h24}}, {{"e", h20}}, ""},
      {"empty records with -e, no output header", {"-e", "-o", "0"}, {{"e", h24}}, {{"e", ""}}, ""},
      {"empty values without a header", {"-e", "-s", "0"}, {{"e", ""}}, {{"e", default24}}, ""},
      {"empty database", {}, {}, {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same n names both the input and the output database, and only then advances.
    const std::string in = db("in" + std::to_string(n), c.in);
    const std::string out = path("out" + std::to_string(n++)).string();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"convert", in, out});
    const auto r = kivhdr(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(contents(out), c.out);
    // The new database must be readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(out).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

// Conversions there and back give exactly the headers the sizes allow.
TEST_P(Kivhdr, ConvertRoundTrips) {
  const std::string h20 = header20(0x0102030405060708ull, 1234, 0xFEEDFACE, 0x7);
  const std::string h24 = header(99, -2, 0x01010101, 0xFFFFFFFF);
  const std::string a = db("a20", {{"one", h20 + "payload one"}, {"two", h20 + "payload two"}});
  // Converting 20 to 24 bytes adds four zero bytes of padding; converting 24 back to 20 must then
  // give exactly the original values.
  ASSERT_EQ(kivhdr({"-s", "32", "-o", "64", "convert", a, path("a24").string()}).status, 0);
  EXPECT_EQ(contents(path("a24")), (Contents{{"one", h20 + std::string(4, '\0') + "payload one"},
                                             {"two", h20 + std::string(4, '\0') + "payload two"}}));
  ASSERT_EQ(kivhdr({"-o", "32", "convert", path("a24").string(), path("a20again").string()}).status,
            0);
  EXPECT_EQ(contents(path("a20again")), contents(a));

  const std::string b = db("b24", {{"one", h24 + "payload one"}, {"two", h24 + "payload two"}});
  // Converting to no header and back cannot restore the stored fields, so the second step inserts
  // default24.
  ASSERT_EQ(kivhdr({"-o", "0", "convert", b, path("b0").string()}).status, 0);
  EXPECT_EQ(contents(path("b0")), (Contents{{"one", "payload one"}, {"two", "payload two"}}));
  ASSERT_EQ(
      kivhdr({"-s", "0", "-o", "64", "convert", path("b0").string(), path("b24again").string()})
          .status,
      0);
  // The stored headers are gone: what comes back is the default header.
  EXPECT_EQ(contents(path("b24again")),
            (Contents{{"one", default24 + "payload one"}, {"two", default24 + "payload two"}}));
}

TEST_P(Kivhdr, ConvertNeverWritesIntoAnExistingFile) {
  const std::string in = db("in", {{"k", header(1, 1, 1, 1) + "v"}});
  const auto existing = path("existing");
  harness::write_file(existing, "precious bytes");
  // The target already exists, so opening the output must fail and leave its bytes untouched.
  const auto r = kivhdr({"convert", in, existing.string()});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kivopen out: File exists\n");
  EXPECT_EQ(harness::read_file(existing), "precious bytes");
}

// A value too short for the header stops the conversion; what was stored
// before it stays in the new database, which is closed normally.
TEST_P(Kivhdr, ConvertStopsAtATooShortValue) {
  // "tiny" is 4 bytes, below the 24 a header needs, so the conversion stops when the traversal
  // reaches it.
  const std::string in =
      db("in",
         {{"a", header(1, 1, 1, 1) + "aa"}, {"short", "tiny"}, {"b", header(2, 2, 2, 2) + "bb"}});
  Contents expected;
  for (const auto& [key, value] : traversed(in)) {
    if (key == "short") break;
    // With -o 0 each record stored before the stop keeps only its payload, the value from byte 24
    // on.
    expected[key] = value.substr(24);
  }
  const auto out = path("out").string();
  const auto r = kivhdr({"-o", "0", "convert", in, out});
  // Stopping at a short value still ends with status 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Value too short to contain a lumo header: \"short\" = \"tiny\"\n");
  EXPECT_EQ(contents(out), expected);
}

// With the file size limit below what the records need, the output
// database cannot grow: the failed store ends the conversion, the records
// stored before stay, and the traversal itself did not fail.
TEST_P(Kivhdr, ConvertReportsAFailedStore) {
  Records records;
  // 64 values of 24 + 32768 bytes come to 2,098,688 bytes, already more than the 2 MiB limit
  // before the database's own overhead.
  for (int i = 0; i < 64; ++i)
    records.emplace_back("key" + std::to_string(i), header(i, i, 0, 0) + std::string(32768, 'x'));
  const std::string in = db("in", records);
  const auto out = path("out").string();
  // An ignored SIGXFSZ stays ignored across exec: writes past the limit of
  // 2 MiB (bash counts in KiB) fail instead.
  const auto r = harness::run("/bin/bash", {"-c", "trap '' XFSZ; ulimit -f 2048; exec \"$@\"", "-",
                                            harness::tool_path(GetParam()), "convert", in, out});
  EXPECT_EQ(r.status, 0);
  // The failed store is reported on exactly one line of stderr beginning "kiv_store: ".
  EXPECT_EQ(r.err.rfind("kiv_store: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  const Contents stored = contents(out);
  EXPECT_GT(stored.size(), 0u);
  EXPECT_LT(stored.size(), records.size());
  const Contents all(records.begin(), records.end());
  // With default sizes, every record that was stored must equal its input byte for byte.
  for (const auto& [key, value] : stored) EXPECT_TRUE(value == all.at(key)) << key;
}

// The dump text with header lines is read back as payloads by kivrestore.
TEST_P(Kivhdr, DumpWithHeadersRestoresThePayloads) {
#ifndef KIVHDR_TEST_KIVRESTORE
  GTEST_SKIP() << "kivrestore is not part of this build";
#endif
  // The keys include a NUL, a quote, a backslash and a newline. "header only" has an empty payload
  // and no -e is given, so it is missing from what is restored.
  const std::string in =
      db("in", {
                   {"plain", header(1, 2, 3, 4) + "payload"},
                   {std::string("\0\"\\\n", 4), header(5, -1, 0, 0xFF) + "\r\n\xFF"},
                   {"header only", header(6, 6, 6, 6)},
                   {"long", header(7, 7, 7, 7) + std::string(300, '\x7F')},
               });
  const auto out = path("restored").string();
  // The -p header lines sit between the key and data lines of the dump. kivrestore must read
  // through them and store only the payloads.
  const auto r = harness::sh("'" + harness::tool_path(GetParam()) + "' -p dump '" + in + "' | '" +
                             harness::tool_path("kivrestore") + "' '" + out + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(contents(out), (Contents{
                               {"plain", "payload"},
                               {std::string("\0\"\\\n", 4), "\r\n\xFF"},
                               {"long", std::string(300, '\x7F')},
                           }));
}

// Each test runs against both builds, named "shared" and "static" in the test names.
INSTANTIATE_TEST_SUITE_P(Builds, Kivhdr, ::testing::Values("kivhdr", "kivhdr-static"),
                         [](const auto& build) {
                           return std::string(build.param) == "kivhdr" ? "shared" : "static";
                         });

}  // namespace
