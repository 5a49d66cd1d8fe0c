// libvyr-cmdline: the common options, the database they name, and the
// paths that end the process.
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kiv.h"
#include "vyr_cmdline.h"
#include "vyrtest.h"

namespace {

// Fixture for the command-line tests: every test gets its own temporary directory and a fresh vyr
// context made under top_, and the tool name and parser state live here so each test only lists
// its options.
class Cmdline : public harness::TempDirTest {
 protected:
  void SetUp() override {
    harness::TempDirTest::SetUp();
    // VYR_URL is cleared so that a value in the runner's environment cannot supply the database:
    // the parser falls back to it when no -H or --url is given, as DefaultsAndTheEnvironment
    // shows.
    unsetenv("VYR_URL");
    vyr_ = vyr_init(top_.get(), nullptr);
  }
  // Puts "tool" in front as argv[0], so {"-H", db} becomes argc 3, and keeps in saved_ the array
  // as it was before parsing. By default an unknown or bad option ends the process with status 3,
  // which the death tests tell apart from the parser's own exit status 1.
  vyr_cmdline* process(std::vector<const char*> args, void (*usage)(vyr_context*) = usage_exit3) {
    args.insert(args.begin(), "tool");
    saved_ = args;
    return vyr_cmdline_process(vyr_, static_cast<int>(args.size()), args.data(), usage);
  }
  // The "usage called" line on standard error is the text that EXPECT_EXIT matches.
  static void usage_exit3(vyr_context*) {
    std::fputs("usage called\n", stderr);
    std::exit(3);
  }
  // Gathers a null-terminated array into a vector. A null array gives an empty vector, so fields
  // the parser left unset still compare.
  static std::vector<std::string> strings(const char** v) {
    std::vector<std::string> out;
    for (size_t i = 0; v && v[i]; ++i) out.push_back(v[i]);
    return out;
  }

  vyrtest::Context top_;
  vyr_context* vyr_ = nullptr;
  std::vector<const char*> saved_;
};

using CmdlineDeathTest = Cmdline;

// Operands and options are mixed here. file1 and file2 end up in argv in order, with argc 2. Both
// spellings of --controls add to one list, in order. "-s one" maps to VYR_SCOPE_ONELEVEL.
TEST_F(Cmdline, FillsTheRecordAndOpensTheDatabase) {
  std::string db = path("new.vyr").string();
  std::vector<const char*> args{"file1", "-v",         "--url",   db.c_str(),
                                "-r",    "--controls", "relax:0", "--controls=tree_delete:1",
                                "file2", "-s",         "one",     "-b",
                                "dc=x"};
  vyr_cmdline* cmd = process(args);
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->verbose, 1);
  EXPECT_EQ(cmd->recursive, 1);
  EXPECT_EQ(cmd->argc, 2);
  EXPECT_EQ(strings(cmd->argv), (std::vector<std::string>{"file1", "file2"}));
  EXPECT_EQ(strings(cmd->controls), (std::vector<std::string>{"relax:0", "tree_delete:1"}));
  EXPECT_STREQ(cmd->url, db.c_str());
  EXPECT_STREQ(cmd->basedn, "dc=x");
  EXPECT_EQ(cmd->scope, VYR_SCOPE_ONELEVEL);
  // The caller's vector is left as it was.
  EXPECT_STREQ(saved_[1], "file1");
  EXPECT_STREQ(saved_[2], "-v");
  // The handle is connected, and the first add makes the database.
  EXPECT_FALSE(std::filesystem::exists(db));
  EXPECT_EQ(vyrtest::add_ldif(vyr_, "dn: dc=x\ndc: x\n"), 0) << vyr_errstring(vyr_);
  EXPECT_TRUE(std::filesystem::exists(db));
}

// With no arguments the URL comes from VYR_URL. It is unset again straight away so that later
// tests do not see it. argv is an empty, null-terminated list, not null, while controls stays null
// when none were given.
TEST_F(Cmdline, DefaultsAndTheEnvironment) {
  std::string db = path("env.vyr").string();
  setenv("VYR_URL", db.c_str(), 1);
  vyr_cmdline* cmd = process({});
  unsetenv("VYR_URL");
  EXPECT_EQ(cmd->verbose, 0);
  EXPECT_EQ(cmd->recursive, 0);
  EXPECT_EQ(cmd->argc, 0);
  ASSERT_NE(cmd->argv, nullptr);
  EXPECT_EQ(cmd->argv[0], nullptr);
  EXPECT_EQ(cmd->controls, nullptr);
  EXPECT_EQ(cmd->scope, VYR_SCOPE_SUBTREE);
  EXPECT_STREQ(cmd->url, db.c_str());
}

// Each EXPECT_EXIT runs in a child. Exit status 1 comes from the parser itself (no database, a
// usage callback that returned, a file it cannot open). Status 3 proves the usage callback ran,
// whether for an unknown option, -h, a bad scope or -H without a value.
TEST_F(CmdlineDeathTest, EndsTheProcessWhereItMust) {
  std::string db = path("d.vyr").string();
  EXPECT_EXIT(process({"x"}), testing::ExitedWithCode(1), "No database given");
  EXPECT_EXIT(process({"-H", db.c_str(), "--frob"}), testing::ExitedWithCode(3), "usage called");
  EXPECT_EXIT(process({"-H", db.c_str(), "-h"}), testing::ExitedWithCode(3), "usage called");
  EXPECT_EXIT(process({"-H", db.c_str(), "-s", "deep"}), testing::ExitedWithCode(3),
              "usage called");
  EXPECT_EXIT(process({"-H"}), testing::ExitedWithCode(3), "usage called");
  // A usage callback that returns still ends the process.
  EXPECT_EXIT(process({"-q"}, [](vyr_context*) {}), testing::ExitedWithCode(1), "");
  harness::write_file(path("junk"), "this file is no database, and it is long enough to tell");
  std::string junk = path("junk").string();
  EXPECT_EXIT(process({"-H", junk.c_str()}), testing::ExitedWithCode(1),
              "^tool: Unable to open database '[^']*junk': cannot open");
}

// The tools connect with VYR_FLG_CREATE_LAZY: a file that is missing,
// empty, or a libkiv file without a directory is made a directory only by
// the first add or transaction. Until then it stays as it was (bytes and
// time of change), and searches and deletes fail with the reason it
// cannot be read.
TEST_F(Cmdline, DatabaseIsMadeByTheFirstAddOnly) {
  // One starting state of the file: how to make it, and the text its read error must contain.
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
    const char* reason;
  };
  const Case cases[] = {
      {"missing", [](const std::filesystem::path&) {}, "No such file or directory"},
      {"empty", [](const std::filesystem::path& p) { harness::write_file(p, ""); },
       "is empty, not a directory database"},
      {"libkiv_file",
       [](const std::filesystem::path& p) {
         KIV* kiv = kiv_open(p.c_str(), 0, KIV_DEFAULT, O_RDWR | O_CREAT, 0600);
         ASSERT_NE(kiv, nullptr);
         kiv_close(kiv);
       },
       "is not a directory database"},
  };
  for (const Case& c : cases) {
    for (bool by_transaction : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (by_transaction ? " transaction" : " add"));
      auto db = path(std::string(c.name) + (by_transaction ? ".t" : ".a"));
      c.make(db);
      // The file is aged before its state is taken so that a later write shows as a changed time
      // as well as changed bytes. The missing case has no file to age.
      if (std::filesystem::exists(db)) harness::age_file(db);
      const harness::FileState before = harness::file_state(db);
      vyr_context* vyr = vyr_init(top_.get(), nullptr);
      ASSERT_EQ(vyr_connect(vyr, db.c_str(), VYR_FLG_CREATE_LAZY), 0) << vyr_errstring(vyr);

      vyr_result* res = nullptr;
      vyr_dn* root = vyr_dn_new(top_.get(), vyr, "");
      // A search from the empty root DN fails while the lazy database is still unmade, and the
      // error names the reason.
      EXPECT_EQ(vyr_search(vyr, top_.get(), &res, root, VYR_SCOPE_SUBTREE, nullptr, nullptr),
                VYR_ERR_OPERATIONS_ERROR);
      EXPECT_NE(std::string(vyr_errstring(vyr)).find(c.reason), std::string::npos)
          << vyr_errstring(vyr);
      EXPECT_EQ(vyr_delete(vyr, vyr_dn_new(top_.get(), vyr, "dc=x")), VYR_ERR_OPERATIONS_ERROR);
      EXPECT_NE(std::string(vyr_errstring(vyr)).find(c.reason), std::string::npos)
          << vyr_errstring(vyr);
      EXPECT_TRUE(harness::file_state(db) == before) << "the file was changed";
      // A second connect is refused as on any connected handle.
      EXPECT_NE(vyr_connect(vyr, db.c_str(), VYR_FLG_CREATE_LAZY), 0);

      // An empty transaction that commits is enough to make the database. The search below then
      // finds 0 entries, against 1 after the add.
      if (by_transaction) {
        ASSERT_EQ(vyr_transaction_start(vyr), 0) << vyr_errstring(vyr);
        ASSERT_EQ(vyr_transaction_commit(vyr), 0) << vyr_errstring(vyr);
      } else {
        ASSERT_EQ(vyrtest::add_ldif(vyr, "dn: dc=x\ndc: x\n"), 0) << vyr_errstring(vyr);
      }
      EXPECT_FALSE(harness::file_state(db) == before);
      vyr_context* reader = vyr_init(top_.get(), nullptr);
      // A second, read-only handle shows that what was made is a readable directory database.
      ASSERT_EQ(vyr_connect(reader, db.c_str(), VYR_FLG_RDONLY), 0) << vyr_errstring(reader);
      ASSERT_EQ(vyr_search(reader, top_.get(), &res, root, VYR_SCOPE_SUBTREE, nullptr, nullptr), 0)
          << vyr_errstring(reader);
      EXPECT_EQ(res->count, by_transaction ? 0u : 1u);
    }
  }
}

// A file that is no directory at all is refused at once, as before.
TEST_F(Cmdline, LazyConnectRefusesWhatNoAddCouldMake) {
  // A directory and a file of text cannot become a database through any add, so the lazy connect
  // refuses both at once. The junk file's bytes are checked unchanged afterwards.
  std::filesystem::create_directory(path("dir"));
  harness::write_file(path("junk"), "this file is no database, and it is long enough to tell");
  for (const char* name : {"dir", "junk"}) {
    vyr_context* vyr = vyr_init(top_.get(), nullptr);
    EXPECT_EQ(vyr_connect(vyr, path(name).c_str(), VYR_FLG_CREATE_LAZY), VYR_ERR_OPERATIONS_ERROR)
        << name;
  }
  EXPECT_EQ(harness::read_file(path("junk")),
            "this file is no database, and it is long enough to tell");
}

TEST_F(Cmdline, HelpNamesEveryOption) {
  char* text = nullptr;
  size_t size = 0;
  // open_memstream updates text and size only on flush or close, so the stream is closed before
  // they are read. The buffer is then copied and freed.
  FILE* f = open_memstream(&text, &size);
  vyr_cmdline_help(vyr_, "vyradd", f);
  std::fclose(f);
  std::string help(text, size);
  std::free(text);
  for (const char* opt : {"--url", "-H", "--verbose", "--recursive", "--controls", "--basedn",
                          "--scope", "--help", "VYR_URL", "vyradd"})
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
}

}  // namespace
