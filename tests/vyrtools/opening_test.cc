// How the directory tools open their database: only vyradd makes one;
// vyrsearch and vyrdel leave a file that holds no directory as it was and
// say why, and a database the user may only read can still be searched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "kiv.h"
#include "vyrtools_support.h"

namespace {

using namespace vyrtest;

// Each case leaves a path that holds no directory: make creates the file (or creates nothing), and
// reason builds the message that the tools must print for that path.
struct NoDirectoryCase {
  const char* name;
  void (*make)(const std::filesystem::path&);
  std::string (*reason)(const std::string& db);
};
// Lets gtest name each instance by the case name instead of dumping the struct's bytes.
void PrintTo(const NoDirectoryCase& c, std::ostream* os) { *os << c.name; }

class NoDirectory : public harness::TempDirTest,
                    public ::testing::WithParamInterface<NoDirectoryCase> {
 protected:
  void SetUp() override {
    harness::TempDirTest::SetUp();
    db_ = path("dir.vyr");
    GetParam().make(db_);
    // Only the cases that created a file are aged. The missing case records the state of an absent
    // path, and that path must still be absent afterwards.
    if (std::filesystem::exists(db_)) harness::age_file(db_);
    before_ = harness::file_state(db_);
  }
  std::string reason() const { return GetParam().reason(db_.string()); }

  std::filesystem::path db_;
  harness::FileState before_;
};

TEST_P(NoDirectory, VyrsearchFailsAndLeavesTheFile) {
  // The tool runs once with no arguments and once with a base search at o=x, so both the default
  // search and the explicit base must fail at open.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-b", "o=x", "-s", "base"}}) {
    auto r = run("vyrsearch", db_, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "vyrsearch: Unable to open database '" + db_.string() + "': " + reason() + "\n");
    EXPECT_TRUE(harness::file_state(db_) == before_) << "vyrsearch changed the file";
  }
}

TEST_P(NoDirectory, VyrdelFailsAndLeavesTheFile) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cn=x"}, std::vector<std::string>{"-r", "cn=x"}}) {
    // The two argument lists start differently ("cn=x" versus "-r"), so the trace tells which run
    // failed.
    SCOPED_TRACE(args.front());
    auto r = run("vyrdel", db_, args);
    EXPECT_EQ(r.status, 1);
    // vyrdel reports the open failure on standard output, in its per-DN delete-failure form with
    // code 1, rather than on standard error.
    EXPECT_EQ(r.out, "delete of 'cn=x' failed - (" + strerror_of(1) + ") " + reason() + "\n");
    EXPECT_TRUE(harness::file_state(db_) == before_) << "vyrdel changed the file";
  }
}

TEST_P(NoDirectory, VyraddMakesTheDirectory) {
  // vyradd runs on the same unusable path. The directory must then hold just o=x, so nothing from
  // the earlier file survives.
  auto r = run("vyradd", db_, {}, entry("o=x"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Added 1 records successfully\n");
  EXPECT_EQ(dns(read_directory(db_)), std::set<std::string>{norm("o=x")});
}

INSTANTIATE_TEST_SUITE_P(
    Tools, NoDirectory,
    ::testing::Values(
        NoDirectoryCase{"missing", [](const std::filesystem::path&) {},
                        [](const std::string& db) {
                          return "cannot open '" + db + "': No such file or directory";
                        }},
        NoDirectoryCase{"empty_file",
                        [](const std::filesystem::path& p) { harness::write_file(p, ""); },
                        [](const std::string& db) {
                          return "'" + db + "' is empty, not a directory database";
                        }},
        NoDirectoryCase{
            "libkiv_file_without_a_directory",
            [](const std::filesystem::path& p) {
              // Produces a valid but empty libkiv store: the file opens as key-value data yet
              // holds no directory records.
              KIV* kiv = kiv_open(p.c_str(), 0, KIV_DEFAULT, O_RDWR | O_CREAT, 0600);
              ASSERT_NE(kiv, nullptr);
              kiv_close(kiv);
            },
            [](const std::string& db) { return "'" + db + "' is not a directory database"; }}),
    CaseName());

// A database that the user may read but not write: vyrsearch prints it,
// vyrdel and vyradd say they cannot open it, and it stays as it was. Root
// may write any file, so as root the tools run as nobody.
TEST(ReadOnlyDatabase, SearchedButNotChanged) {
  harness::TempDir dir;
  auto db = dir / "dir.vyr";
  populate(db, entry("o=x") + entry("ou=a,o=x"));
  // 0755 lets a reader that may be nobody reach the file; 0444 makes the file itself read-only for
  // everyone.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(db.c_str(), 0444), 0);
  const harness::FileState before = harness::file_state(db);

  auto as_reader = [&](const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> all;
    std::string program = harness::tool_path(tool);
    // Root passes permission checks, so under root the tool runs through setpriv as uid and gid
    // 65534 with no supplementary groups.
    if (geteuid() == 0) {
      all = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
      program = "/usr/bin/setpriv";
    }
    all.insert(all.end(), {"-H", db.string()});
    all.insert(all.end(), args.begin(), args.end());
    harness::RunOptions opts;
    // VYR_URL is unset so that only -H names the database.
    opts.unset_env.push_back("VYR_URL");
    return harness::run(program, all, opts);
  };
  if (geteuid() == 0) {
    // If setpriv cannot run the tool as nobody here, the test is skipped rather than failing on
    // the checks below.
    auto probe = as_reader("vyrsearch", {"--version"});
    if (probe.status != 0)
      GTEST_SKIP() << "cannot run the tools as nobody with setpriv: " << probe.err;
  }

  auto search = as_reader("vyrsearch", {});
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_NE(search.out.find("dn: ou=a,o=x\n"), std::string::npos) << search.out;

  // Both writing tools must fail at open with the permission error, and the only difference
  // between them is the program prefix.
  const std::string denied = "Unable to open database '" + db.string() + "': cannot open '" +
                             db.string() + "': Permission denied\n";
  auto del = as_reader("vyrdel", {"ou=a,o=x"});
  EXPECT_EQ(del.status, 1);
  EXPECT_EQ(del.err, "vyrdel: " + denied);
  auto add = as_reader("vyradd", {});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.err, "vyradd: " + denied);
  // The file is checked once, after all three runs, so neither the search nor the refused writers
  // may alter it.
  EXPECT_TRUE(harness::file_state(db) == before) << "the read-only database was changed";
}

}  // namespace
