// kivdump and kivrestore as an administrator runs them, on databases made
// here through libkiv.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "kiv.h"
#include "kiv_records.h"

namespace {

using namespace std::string_literals;
using harness::run_tool;
using bytes = std::string;
using records = harness::record_map;
using harness::datum;
using harness::string_of;

// Creates a new database with the given records; O_EXCL makes it fail on a path that already
// exists, so every case below takes a fresh name. A failed ASSERT here returns from this helper
// only, and the calling test goes on.
void make_db(const std::filesystem::path& path, const records& content) {
  KIV* kiv = kiv_open(path.c_str(), 0, KIV_DEFAULT, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_NE(kiv, nullptr) << path;
  for (const auto& [k, v] : content) ASSERT_EQ(kiv_store(kiv, datum(k), datum(v), KIV_INSERT), 0);
  ASSERT_EQ(kiv_close(kiv), 0);
}

// Reads every record back from the database. If the read fails, it records a non-fatal failure and
// returns an empty set, so the caller's comparison fails as well.
records content_of(const std::filesystem::path& path) {
  auto all = harness::read_records<records>(path.c_str());
  EXPECT_TRUE(all) << path;
  return all.value_or(records{});
}

// One record text, as the dump writes it; the escaping is spelled out in the
// cases below, not computed here.
bytes text(const bytes& key_length, const bytes& key, const bytes& value_length,
           const bytes& value) {
  // Lengths are passed as text and count raw bytes, not escaped characters. For example, text("3",
  // "abc", "4", "a\\22b\\0A") describes a 4-byte value whose escaped form is 8 characters long.
  return "{\nkey(" + key_length + ") = \"" + key + "\"\ndata(" + value_length + ") = \"" + value +
         "\"\n}\n";
}

// The record texts of a dump, in the order written.
std::vector<bytes> blocks(const bytes& dump) {
  // Splits the dump into pieces of four newline-terminated lines and sorts them. Two dumps then
  // compare equal whatever order the tool wrote the records in.
  std::vector<bytes> out;
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t end = pos;
    // The loop moves end past up to four newlines. If a newline is missing, find gives npos and
    // the loop stops early.
    for (int line = 0; line < 4 && end != bytes::npos; ++line) {
      end = dump.find('\n', end);
      if (end != bytes::npos) ++end;
    }
    // A trailing piece with fewer than four newlines is kept whole, so a cut-off dump still
    // differs in the comparison.
    if (end == bytes::npos) end = dump.size();
    out.push_back(dump.substr(pos, end - pos));
    pos = end;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The long usage goes to standard output for -h and for option errors. The short "Usage: kivdump
// <fname>" is used when only the file name is missing.
const bytes long_usage =
    "Usage: kivdump [options] <filename>\n\n"
    "   -h          this help message\n"
    "   -k keyname  dumps value of keyname\n"
    "   -e          emergency dump, for corrupt databases\n";

class KivDump : public harness::TempDirTest {
 protected:
  // Fixes the name the tool is started under, so the program names in the usage and option-error
  // texts below are constant.
  harness::Result dump(std::vector<std::string> args, harness::RunOptions opts = {}) {
    opts.argv0 = "kivdump";
    return run_tool("kivdump", args, opts);
  }
};

struct command_line_case {
  std::vector<std::string> args;
  bytes out, err;
  int status;
};

TEST_F(KivDump, CommandLine) {
  // -h wins over a file name and exits 0. The option errors print the long usage on stdout and the
  // getopt message on stderr, with status 1. Without a file name, -e and -k still give the short
  // usage.
  const std::vector<command_line_case> cases = {
      {{}, "Usage: kivdump <fname>\n", "", 1},
      {{"-h"}, long_usage, "", 0},
      {{"-h", "no-such-file"}, long_usage, "", 0},
      {{"-x", "no-such-file"}, long_usage, "kivdump: invalid option -- 'x'\n", 1},
      {{"-k"}, long_usage, "kivdump: option requires an argument -- 'k'\n", 1},
      {{"-e"}, "Usage: kivdump <fname>\n", "", 1},
      {{"-k", "key"}, "Usage: kivdump <fname>\n", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    harness::Result r = dump(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

struct dump_case {
  const char* what;
  bytes key, value;
  bytes expected;
};

TEST_F(KivDump, WritesEachRecordAsFourLinesWithEscapedBytes) {
  // Each byte outside the printable range, and each quote or backslash, is written as a backslash
  // plus two uppercase hex digits; space and ~ stay literal. The special key is 5 bytes, so its
  // length is 5 although its text is 15 characters.
  const std::vector<dump_case> cases = {
      {"plain", "abc", "a\"b\n", text("3", "abc", "4", "a\\22b\\0A")},
      {"empty value", "k", "", text("1", "k", "0", "")},
      {"empty key", "", "v", text("0", "", "1", "v")},
      {"special bytes", "\x00\x09\x0A\x22\x5C"s, "\x7F\x80\xFF ~"s,
       text("5", "\\00\\09\\0A\\22\\5C", "5", "\\7F\\80\\FF ~")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own file because make_db refuses an existing path.
    auto db = path(std::string("db-") + c.what);
    make_db(db, {{c.key, c.value}});
    harness::Result r = dump({db});
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(KivDump, WholeDatabaseAndEmptyDatabase) {
  make_db(path("empty"), {});
  harness::Result r = dump({path("empty")});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  make_db(path("three"), {{"one", "1"}, {"two", "22"}, {"three", ""}});
  r = dump({path("three")});
  // The record order of a whole dump is not fixed, so the texts are compared as sorted blocks.
  EXPECT_EQ(blocks(r.out), blocks(text("3", "one", "1", "1") + text("3", "two", "2", "22") +
                                  text("5", "three", "0", "")));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

struct key_case {
  std::vector<std::string> args;
  bytes out;
  int status;
};

TEST_F(KivDump, OneKey) {
  auto db = path("db");
  make_db(db, {{"key", "line\nwith \"quotes\""},
               {"nul\0"s, "stored with its zero byte"},
               {"empty", ""},
               {"other", "x"}});
  // With -k only the escaped value is printed, with no braces and no newline. The last -k given
  // wins. A missing key gives empty output and status 1 with nothing on stderr. The lookup is
  // exact, so a prefix such as "ke" does not match "key".
  const std::vector<key_case> cases = {
      {{"-k", "key", db}, "line\\0Awith \\22quotes\\22", 0},
      {{"-k", "empty", db}, "", 0},
      {{"-k", "other", "-k", "key", db}, "line\\0Awith \\22quotes\\22", 0},
      {{"-k", "absent", db}, "", 1},
      {{"-k", "nul", db}, "", 1},  // the key name carries no terminator
      {{"-k", "ke", db}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    harness::Result r = dump(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(KivDump, EmergencyDumpOfAnIntactDatabase) {
  auto db = path("db");
  make_db(db, {{"a", "1"}, {"b", "2"}, {"ab", "3"}});
  const bytes all = text("1", "a", "1", "1") + text("1", "b", "1", "2") + text("2", "ab", "1", "3");
  struct emergency_case {
    std::vector<std::string> args;
    bytes out;
  };
  // Unlike plain -k, -e with -k prints the whole four-line record, and a missing key still exits
  // 0. -e and -k may come in either order.
  const std::vector<emergency_case> cases = {
      {{"-e", db}, all},
      {{"-e", "-k", "a", db}, text("1", "a", "1", "1")},
      {{"-k", "ab", "-e", db}, text("2", "ab", "1", "3")},
      {{"-e", "-k", "absent", db}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    harness::Result r = dump(c.args);
    EXPECT_EQ(blocks(r.out), blocks(c.out));
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(KivDump, EmergencyDumpRecoversTheIntactRecordsOfADamagedFile) {
  records original;
  for (int i = 0; i < 200; ++i) {
    char key[16], value[128];
    std::snprintf(key, sizeof key, "key%03d", i);
    std::snprintf(value, sizeof value, "value of record %03d, long enough to find in the file", i);
    original[key] = value;
  }
  auto db = path("db");
  make_db(db, original);

  // Overwrite the middle of one record's value where it lies in the file.
  bytes file = harness::read_file(db);
  size_t at = file.find(original["key123"]);
  ASSERT_NE(at, bytes::npos);
  // Keeps the first 10 bytes ("value of r") and overwrites the next 16 with 0xFF. Only that record
  // is damaged.
  file.replace(at + 10, 16, bytes(16, '\xFF'));
  harness::write_file(db, file);

  records intact = original;
  intact.erase("key123");
  bytes expected;
  for (const auto& [k, v] : intact)
    expected += text(std::to_string(k.size()), k, std::to_string(v.size()), v);

  harness::Result r = dump({"-e", db});
  EXPECT_EQ(blocks(r.out), blocks(expected));
  EXPECT_EQ(r.status, 0);

  // The damaged record is not printed even when asked for by name, yet the run still counts as a
  // success. Its neighbour key124 comes out whole.
  r = dump({"-e", "-k", "key123", db});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  r = dump({"-e", "-k", "key124", db});
  EXPECT_EQ(r.out, text("6", "key124", std::to_string(intact["key124"].size()), intact["key124"]));
  EXPECT_EQ(r.status, 0);
}

// Every line of standard error is one of the library's messages as the log
// function writes them, and none of them a trace.
void expect_library_messages(const bytes& err, const bytes& name) {
  // Demands at least one line. Each line must start with "kiv(<name>): " followed by a FATAL,
  // ERROR or WARNING prefix.
  EXPECT_FALSE(err.empty());
  size_t pos = 0;
  while (pos < err.size()) {
    size_t end = err.find('\n', pos);
    bytes line = err.substr(pos, end == bytes::npos ? bytes::npos : end - pos);
    bytes lead = "kiv(" + name + "): ";
    EXPECT_EQ(line.rfind(lead, 0), 0u) << line;
    // std::min keeps substr from throwing out_of_range on a line shorter than the lead; such a
    // line yields an empty level and fails the check instead.
    bytes level = line.substr(std::min(lead.size(), line.size()));
    EXPECT_TRUE(level.rfind("FATAL: ", 0) == 0 || level.rfind("ERROR: ", 0) == 0 ||
                level.rfind("WARNING: ", 0) == 0)
        << line;
    // A last line without a newline ends the loop here. A text ending in a newline ends when pos
    // reaches its size.
    if (end == bytes::npos) break;
    pos = end + 1;
  }
}

TEST_F(KivDump, AFileThatIsNotADatabase) {
  auto file = path("not-a-db");
  harness::write_file(file, bytes(8192, 'x'));
  harness::Result r = dump({file});
  // The open failure is reported on standard output, while the library's own messages go to
  // standard error.
  EXPECT_EQ(r.out, "Failed to open " + file.string() + "\n");
  expect_library_messages(r.err, file.string());
  EXPECT_EQ(r.status, 1);
  // The file is only read.
  EXPECT_EQ(harness::read_file(file), bytes(8192, 'x'));
}

TEST_F(KivDump, AMissingFile) {
  auto file = path("missing");
  harness::Result r = dump({file});
  EXPECT_EQ(r.out, "Failed to open " + file.string() + "\n");
  EXPECT_EQ(r.status, 1);
  // Dumping must not create the file it failed to open.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(KivDump, OutputThatCannotBeWrittenIsAFailure) {
  auto db = path("db");
  make_db(db, {{"k", "v"}});
  // Every write to /dev/full fails with ENOSPC. The tool must report this and exit 1 instead of
  // claiming success.
  harness::Result r =
      harness::sh("'" + harness::tool_path("kivdump") + "' '" + db.string() + "' > /dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No space left on device"), bytes::npos) << r.err;
}

// A reader that goes away early: with SIGPIPE ignored, as some callers leave
// it, the writes fail with EPIPE, and that is said and no success either.
TEST_F(KivDump, AReaderThatGoesAwayIsAFailure) {
  auto db = path("db");
  records many;
  // Each 0x01 byte is written as three characters, so about 3,000,000 bytes of output are
  // produced. That is far more than a pipe holds, so writes go on after head has exited.
  for (int i = 0; i < 2000; ++i) many["key " + std::to_string(i)] = bytes(500, '\x01');
  make_db(db, many);
  harness::Result r =
      harness::sh("trap '' PIPE; { '" + harness::tool_path("kivdump") + "' '" + db.string() +
                  "'; echo \"status $?\" >&2; } | head -c 1 >/dev/null");
  EXPECT_EQ(r.err, "kivdump: write to standard output: Broken pipe\nstatus 1\n");
}

// ---- kivrestore --------------------------------------------------------------

class KivRestore : public harness::TempDirTest {
 protected:
  // The dump text is sent on standard input; the only argument is the database path.
  harness::Result restore(const std::filesystem::path& db, const bytes& input) {
    harness::RunOptions opts;
    opts.input = input;
    return run_tool("kivrestore", {db}, opts);
  }
};

TEST_F(KivRestore, NoArgumentPrintsTheUsageUnderTheNameItWasStartedBy) {
  harness::RunOptions opts;
  opts.argv0 = "restore-tool";
  harness::Result r = run_tool("kivrestore", {}, opts);
  // The usage names the program by argv[0].
  EXPECT_EQ(r.out, "Usage: restore-tool dbname < kivdump_output\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

TEST_F(KivRestore, RefusesAnExistingFileAndAMissingDirectory) {
  auto existing = path("existing");
  harness::write_file(existing, "");
  harness::Result r = restore(existing, text("1", "k", "1", "v"));
  EXPECT_EQ(r.out, "");
  // The errno text from kiv_open comes first, then the tool's own line. The existing file is left
  // empty and unchanged.
  EXPECT_EQ(r.err, "kiv_open: File exists\nFailed to open " + existing.string() + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(harness::read_file(existing), "");

  auto nowhere = path("no-dir") / "db";
  r = restore(nowhere, "");
  EXPECT_EQ(r.err,
            "kiv_open: No such file or directory\nFailed to open " + nowhere.string() + "\n");
  EXPECT_EQ(r.status, 1);
}

struct restore_case {
  const char* what;
  bytes input;
  records stored;  // what the new database holds afterwards
  bytes err;
  int status;
};

TEST_F(KivRestore, StoresRecordsUntilTheEndOrTheFirstFailure) {
  const bytes one = text("3", "one", "1", "1");
  const bytes two = text("3", "two", "2", "\\00\\FF");
  // Records are stored one by one, and a failure stops the run with the earlier records kept. The
  // "cut after a data line" case stores nothing of "two": a record is stored only when its closing
  // brace is read. Lines between the key and data lines are skipped. Bare values and CRLF line
  // ends are refused with status 1 and no message.
  const std::vector<restore_case> cases = {
      {"empty input", "", {}, "", 0},
      {"two records", one + two, {{"one", "1"}, {"two", "\0\xFF"s}}, "", 0},
      {"header lines of kivhdr -p",
       "{\nkey(1) = \"k\"\ndmaster: -1\nrsn: 0\nflags: 0x0\ndata(3) = \"pay\"\n}\n",
       {{"k", "pay"}},
       "",
       0},
      {"cut inside a record",
       one + "{\nkey(3) = \"two\"\ndata(2) = \"\\00",
       {{"one", "1"}},
       "Unexpected EOF in data\n",
       1},
      {"cut after a data line",
       one + "{\nkey(3) = \"two\"\ndata(0) = \"\"\n",
       {{"one", "1"}},
       "",
       1},
      {"invalid hex",
       one + text("1", "x", "1", "\\zz") + two,
       {{"one", "1"}},
       "Invalid hex: .2zz\n",
       1},
      {"the bare value of kivdump -k", "line\\0Awith", {}, "", 1},
      {"carriage returns", "{\r\nkey(1) = \"k\"\r\ndata(1) = \"v\"\r\n}\r\n", {}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The path differs per case because kivrestore refuses an existing file.
    auto db = path(std::string("db-") + c.what);
    harness::Result r = restore(db, c.input);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(content_of(db), c.stored);
  }
}

// kivrestore holds the new database's whole-database lock for its run. Killed
// while it waits for more input, it leaves a database that opens, reads and
// takes stores at once, with every record it had stored.
TEST_F(KivRestore, KilledMidRunLeavesEveryStoredRecord) {
  auto db = path("db");
  records sent;
  bytes input;
  for (int i = 0; i < 3000; ++i) {
    bytes key = "key" + std::to_string(i);
    sent[key] = "value";
    input += text(std::to_string(key.size()), key, "5", "value");
  }
  // The child reads the pipe as its stdin. The child's copies are closed, so only the parent holds
  // the write end and the child never sees end of input.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(harness::tool_path("kivrestore").c_str(), "kivrestore", db.c_str(), nullptr);
    // Reached only if exec fails; _exit skips the test framework's cleanup in the child.
    _exit(127);
  }
  close(fds[0]);
  // A blocking write on a pipe returns only once all the bytes are queued, so the child has
  // already read all but what the pipe buffers.
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The input stays open: the run waits for more once it has stored all.
  KIV* kiv = nullptr;
  // Polls for up to 5 s (500 × 10 ms). KIV_NOLOCK is needed because the running tool holds the
  // database lock.
  for (int i = 0; i < 500 && !kiv; ++i) {
    usleep(10000);
    kiv = kiv_open(db.c_str(), 0, KIV_NOLOCK, O_RDONLY, 0);
  }
  ASSERT_NE(kiv, nullptr);
  // Waits up to 10 s more until the last key is visible, that is, until all 3000 records are
  // stored.
  for (int i = 0; i < 1000 && kiv_exists(kiv, datum("key2999")) != 1; ++i) usleep(10000);
  kiv_close(kiv);
  // SIGKILL gives the tool no chance to run any cleanup before it dies.
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
  close(fds[1]);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(content_of(db), sent);
  // Opening with the default locking must succeed at once: the dead process left no lock in the
  // way.
  kiv = kiv_open(db.c_str(), 0, KIV_DEFAULT, O_RDONLY, 0);
  ASSERT_NE(kiv, nullptr);
  Datum v = kiv_fetch(kiv, datum("key7"));
  EXPECT_EQ(string_of(v), "value");
  // The fetched bytes belong to the caller, who frees them.
  free(v.bytes);
  kiv_close(kiv);
  kiv = kiv_open(db.c_str(), 0, KIV_DEFAULT, O_RDWR, 0);
  ASSERT_NE(kiv, nullptr);
  EXPECT_EQ(kiv_store(kiv, datum("more"), datum("1"), KIV_INSERT), 0);
  kiv_close(kiv);
  EXPECT_EQ(content_of(db).size(), sent.size() + 1);
}

TEST_F(KivRestore, ADuplicateKeyEndsTheRunAfterTheRecordsBeforeIt) {
  auto db = path("db");
  harness::Result r = restore(db, text("1", "a", "1", "1") + text("1", "b", "1", "2") +
                                      text("1", "a", "1", "3") + text("1", "c", "1", "4"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("KIV error: ", 0), 0u) << r.err;
  // sizeof counts the terminating NUL, giving 13. The message therefore needs at least 2
  // characters between "KIV error: " and the newline.
  EXPECT_GT(r.err.size(), sizeof "KIV error: \n");
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(content_of(db), (records{{"a", "1"}, {"b", "2"}}));
}

TEST_F(KivRestore, CreatesTheFileWithMode666LessTheUmask) {
  auto db = path("db");
  harness::Result r =
      harness::sh("umask 027; '" + harness::tool_path("kivrestore") + "' '" + db.string() + "'");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::filesystem::status(db).permissions(), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write |
                                                           std::filesystem::perms::group_read);
}

TEST_F(KivRestore, AFailedReadOfStandardInputIsAFailure) {
  auto db = path("db");
  harness::Result r = harness::sh("'" + harness::tool_path("kivrestore") + "' '" + db.string() +
                                  "' < '" + dir().string() + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kivrestore: read standard input: Is a directory\n");
}

// ---- both --------------------------------------------------------------------

TEST_F(KivRestore, ReadsTheDumpOfKivhdrWithItsHeaderLines) {
  // The test is skipped when kivhdr has not been built.
  if (!std::filesystem::exists(harness::tool_path("kivhdr"))) GTEST_SKIP() << "kivhdr not built";
  // Values that begin with a 24-byte record header; kivhdr -p prints the
  // header as three lines of its own and the rest as the data line.
  const bytes header = "\x07\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s;
  ASSERT_EQ(header.size(), 24u);
  make_db(path("old"), {{"a", header + "payload \n\"a\""}, {"b\xFF", header + "\0\x01"s}});
  harness::Result r =
      harness::sh("'" + harness::tool_path("kivhdr") + "' -p dump '" + path("old").string() +
                  "' | '" + harness::tool_path("kivrestore") + "' '" + path("new").string() + "'");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The new database holds only the payloads, so the header lines kivhdr printed were dropped and
  // not folded into the values.
  EXPECT_EQ(content_of(path("new")), (records{{"a", "payload \n\"a\""}, {"b\xFF", "\0\x01"s}}));
}

TEST_F(KivRestore, DumpRestoreDumpKeepsRandomBinaryRecords) {
  // A fixed seed makes each run, and any failure, repeat exactly.
  std::mt19937 rng(16122026);
  std::uniform_int_distribution<int> size(0, 3000), byte(0, 255);
  records original;
  bytes every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // One record has every byte 0 to 255 in order as both key and value, and one has an empty key
  // and value.
  original[every_byte] = every_byte;
  original[""] = "";
  while (original.size() < 300) {
    // Keys are 1 to 151 bytes long (1 + 0..3000 / 20), and values are 0 to 3000 bytes.
    bytes key(1 + size(rng) / 20, '\0'), value(size(rng), '\0');
    for (char& c : key) c = static_cast<char>(byte(rng));
    for (char& c : value) c = static_cast<char>(byte(rng));
    original[key] = value;
  }
  make_db(path("old"), original);

  harness::Result first = run_tool("kivdump", {path("old")});
  ASSERT_EQ(first.status, 0);
  harness::Result r = restore(path("new"), first.out);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(content_of(path("new")), original);

  harness::Result second = run_tool("kivdump", {path("new")});
  EXPECT_EQ(second.status, 0);
  // A dump of the restored database must match the first dump block for block, apart from order.
  EXPECT_EQ(blocks(second.out), blocks(first.out));
}

}  // namespace
