// The key-value tools where an unlucky administrator meets them: a full file
// system, a FIFO or a device given as a database, and standard output on a
// full disk. No signal, no hang, no file left behind, and a clear failure.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup_support.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

const std::string kOneRecord = "{\nkey(3) = \"one\"\ndata(5) = \"value\"\n}\n";

bool have_kivhdr() { return fs::exists(harness::tool_path("kivhdr")); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

struct Call {
  const char* what;
  std::vector<std::string> args;  // tool first
};

// A full tmpfs: every tool reads a healthy database on it without a
// signal, and a create that does not fit fails and leaves nothing.
TEST(ToolsOnAFullDisk, ReadAHealthyDatabaseAndLeaveNoFailedCreate) {
  harness::SmallTmpfs disk(2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::string db = (disk / "db").string();
  harness::RunOptions in;
  in.input = kOneRecord;
  ASSERT_EQ(harness::run_tool("kivrestore", {db}, in).status, 0);
  disk.fill("filler");

  std::vector<Call> reads = {
      {"kivdump", {"kivdump", db}},
      {"kivdump -e", {"kivdump", "-e", db}},
      {"kivdump -k", {"kivdump", "-k", "one", db}},
      {"kivbackup -v", {"kivbackup", "-v", db}},
  };
  if (have_kivhdr()) reads.push_back({"kivhdr dump", {"kivhdr", "-s0", "dump", db}});
  for (const Call& c : reads) {
    SCOPED_TRACE(c.what);
    auto r = harness::run_tool(c.args[0], {c.args.begin() + 1, c.args.end()});
    EXPECT_TRUE(r.exited()) << "ended by signal " << r.signal;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.args[0] == "kivbackup" ? "1 records" : "value"), std::string::npos)
        << r.out;
  }

  std::vector<Call> creates = {
      {"kivrestore", {"kivrestore", (disk / "new").string()}},
      {"kivbackup", {"kivbackup", db}},
  };
  if (have_kivhdr())
    creates.push_back({"kivhdr convert", {"kivhdr", "convert", db, (disk / "new").string()}});
  for (const Call& c : creates) {
    SCOPED_TRACE(c.what);
    auto r = harness::run_tool(c.args[0], {c.args.begin() + 1, c.args.end()});
    EXPECT_TRUE(r.exited()) << "ended by signal " << r.signal;
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    for (const char* left : {"new", "db.bak", "db.bak.tmp"})
      EXPECT_FALSE(fs::exists(disk / left)) << left << " was left behind";
  }
}

class OddFiles : public harness::TempDirTest {};

// A FIFO or a character device where a database should be: every tool
// fails at once (instead of waiting for a writer of the FIFO forever) and
// leaves the path as it was.
TEST_F(OddFiles, NotARegularFileFailsAtOnce) {
  const std::string fifo = path("fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& odd : {fifo, std::string("/dev/full")}) {
    std::vector<Call> calls = {
        {"kivdump", {"kivdump", odd}},
        {"kivdump -e", {"kivdump", "-e", odd}},
        {"kivdump -k", {"kivdump", "-k", "x", odd}},
        {"kivbackup -v", {"kivbackup", "-v", odd}},
    };
    if (have_kivhdr()) {
      calls.push_back({"kivhdr dump", {"kivhdr", "dump", odd}});
      calls.push_back({"kivhdr convert", {"kivhdr", "convert", odd, path("out").string()}});
    }
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(c.what) + " " + odd);
      harness::RunOptions opts;
      opts.timeout_seconds = 10;
      auto r = harness::run_tool(c.args[0], {c.args.begin() + 1, c.args.end()}, opts);
      EXPECT_TRUE(r.exited()) << "hung or ended by signal " << r.signal;
      EXPECT_NE(r.status, 0);
      EXPECT_FALSE(fs::exists(path("out")));
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo)) << "the FIFO was replaced";
}

// Standard output on a full disk: a report or dump that was lost is a
// failure with the system's reason, for every tool.
TEST_F(OddFiles, OutputToAFullDiskIsAFailure) {
  backup_support::make_db(path("db"), {{"k", "v"}});
  const std::string db = quoted(path("db").string());
  std::vector<Call> calls = {
      {"kivdump", {"kivdump", db}},
      {"kivbackup -v", {"kivbackup", "-v", db}},
      {"kivbackup -h", {"kivbackup", "-h"}},
  };
  if (have_kivhdr()) {
    calls.push_back({"kivhdr dump", {"kivhdr", "-s0", "dump", db}});
    calls.push_back({"kivhdr help", {"kivhdr", "help"}});
  }
  for (const Call& c : calls) {
    SCOPED_TRACE(c.what);
    std::string line = "exec " + quoted(harness::tool_path(c.args[0]));
    for (size_t i = 1; i < c.args.size(); ++i) line += " " + c.args[i];
    auto r = harness::sh(line + " >/dev/full");
    EXPECT_TRUE(r.exited());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  }
}

}  // namespace
