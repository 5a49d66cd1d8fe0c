// What every tool of the suite does alike: --version, and starting with
// standard descriptors closed.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "kiv_records.h"

namespace {

using harness::RunOptions;
using harness::TempDirTest;

const std::vector<std::string> kTools = {
    "kivdump", "kivrestore", "kivbackup", "kivhdr", "kivhdr-static", "seesaw",   "seesaw-static",
    "tenure",  "relinquish", "dumpsigl",  "vyradd", "vyrdel",        "vyrsearch"};

class Tools : public TempDirTest {
 protected:
  void make_db(const std::filesystem::path& p, const harness::record_map& records) {
    KIV* db = kiv_open(p.c_str(), 0, KIV_DEFAULT, O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_NE(db, nullptr) << p;
    for (const auto& [k, v] : records)
      ASSERT_EQ(kiv_store(db, harness::datum(k), harness::datum(v), KIV_INSERT), 0);
    ASSERT_EQ(kiv_close(db), 0);
  }
  RunOptions in_dir() const {
    RunOptions opts;
    opts.cwd = dir();
    return opts;
  }
};

TEST_F(Tools, VersionNamesTheToolAndTheSuite) {
  for (const std::string& tool : kTools) {
    SCOPED_TRACE(tool);
    harness::Result r = harness::run_tool(tool, {"--version"}, in_dir());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, tool + " (adminsuite) " SUITE_PROJECT_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  // Nothing was taken for a file name: kivrestore would have created a
  // database called "--version".
  EXPECT_TRUE(std::filesystem::is_empty(dir()));
}

TEST_F(Tools, VersionThatCannotBeWrittenIsAFailure) {
  for (const std::string tool : {"kivdump", "kivrestore", "seesaw", "dumpsigl", "vyradd"}) {
    SCOPED_TRACE(tool);
    harness::Result r = harness::sh("exec '" + harness::tool_path(tool) + "' --version >/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, tool + ": write to standard output: No space left on device\n");
  }
}

// A database opened while standard output is closed would get descriptor 1,
// and the dump would be written into the database (or, read-only, fail).
TEST_F(Tools, DumpsWithStandardOutputClosed) {
  const auto db = path("db.kiv");
  make_db(db, {{"alpha", "one"}, {"beta", "two"}});
  const std::string before = harness::read_file(db);
  RunOptions closed;
  closed.closed_fds = {1};
  for (const std::vector<std::string>& line : {std::vector<std::string>{"kivdump", db.string()},
                                               {"kivdump", "-e", db.string()},
                                               {"kivhdr", "-s0", "dump", db.string()},
                                               {"kivhdr-static", "-s0", "dump", db.string()},
                                               {"kivbackup", "-v", db.string()}}) {
    SCOPED_TRACE(line[0] + " " + line[1]);
    harness::Result r =
        harness::run_tool(line[0], std::vector<std::string>(line.begin() + 1, line.end()), closed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(harness::read_file(db), before);
  }
}

// kivrestore's complaint about a duplicate key goes to standard error: with
// that closed it must not land inside the new database.
TEST_F(Tools, RestoreWithStandardErrorClosed) {
  const auto db = path("new.kiv");
  RunOptions opts;
  opts.closed_fds = {2};
  opts.input =
      "{\nkey(1) = \"a\"\ndata(1) = \"1\"\n}\n"
      "{\nkey(1) = \"b\"\ndata(1) = \"2\"\n}\n"
      "{\nkey(1) = \"a\"\ndata(1) = \"3\"\n}\n";
  harness::Result r = harness::run_tool("kivrestore", {db.string()}, opts);
  EXPECT_EQ(r.status, 1);
  auto records = harness::read_records<harness::record_map>(db.c_str());
  ASSERT_TRUE(records) << "the new database was damaged";
  EXPECT_EQ(*records, (harness::record_map{{"a", "1"}, {"b", "2"}}));
}

// Started with standard output closed, the directory tools print into the
// null device: vyrsearch, which checks that its output was written, does
// not fail, and nothing that vyradd or vyrdel print lands in the database.
TEST_F(Tools, DirectoryToolsWithStandardOutputClosed) {
  const std::string db = path("dir.vyr").string();
  RunOptions closed;
  closed.closed_fds = {1};
  closed.unset_env = {"VYR_URL"};
  closed.input = "dn: o=x\no: x\n\ndn: ou=a,o=x\nou: a\n\ndn: ou=b,o=x\nou: b\n\n";
  harness::Result r = harness::run_tool("vyradd", {"-H", db}, closed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  closed.input.clear();
  r = harness::run_tool("vyrdel", {"-H", db, "ou=a,o=x"}, closed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string before = harness::read_file(db);
  r = harness::run_tool("vyrsearch", {"-H", db}, closed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(harness::read_file(db), before);

  RunOptions plain;
  plain.unset_env = {"VYR_URL"};
  r = harness::run_tool("vyrsearch", {"-H", db}, plain);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "version: 1\n\ndn: o=x\no: x\n\ndn: ou=b,o=x\nou: b\n\n");
}

// seesaw's probe opens (and creates) the lock test file before it speaks.
TEST_F(Tools, ProbeWithStandardOutputClosed) {
  for (const std::string tool : {"seesaw", "seesaw-static"}) {
    SCOPED_TRACE(tool);
    const auto file = path(tool + ".lock");
    RunOptions opts;
    opts.closed_fds = {1};
    opts.input = "\n";
    harness::Result r = harness::run_tool(tool, {"-l", file.string()}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
  }
}

}  // namespace
