// kivbackup as an administrator meets it: when a backup is due, what the copy
// holds (records, hash size, mode), the temporary file, verify mode with
// restore from the backup, and every message and exit status on the way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_support.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using backup_support::hash_size_of;
using backup_support::make_db;
using backup_support::mtime_of;
using backup_support::read_db;
using backup_support::Records;
using backup_support::set_mtime;

// The exact usage text expected on standard output for -h, for a run without names, and for a bad
// hash size.
const char kUsage[] =
    "Usage: kivbackup [options] <fname...>\n"
    "\n"
    "   -h            this help message\n"
    "   -s suffix     set the backup suffix\n"
    "   -v            verify mode (restore if corrupt)\n"
    "   -n hashsize   set the new hash size for the backup\n"
    "   -l            open without locking to back up mutex dbs\n"
    "   -r            open with read only locking\n";

// Keys and values that a careless copy would mangle: empty ones, embedded
// zero bytes and line feeds, every high byte, and a value larger than a page.
Records sample_records() {
  // Every byte value from 0 to 255, once each and in order, used below as a value.
  std::string all_bytes;
  for (int b = 0; b < 256; b++) all_bytes.push_back(static_cast<char>(b));
  return {
      {"alpha", "one"},
      {"", "the empty key"},
      {"empty value", ""},
      {std::string("z\0\n\xff", 4), all_bytes},
      {"large", std::string(70000, 'L')},
  };
}

// A record set unlike sample_records, so a test can tell whether the backup was replaced or left
// alone.
const Records kOldCopy = {{"old", "backup"}};

// Some time well in the past, so that tests can place files before and after.
constexpr time_t kDbTime = 1700000000;

// Each test runs in its own temporary directory; path() and dir() come from harness::TempDirTest.
class KivbackupTest : public harness::TempDirTest {
 protected:
  harness::Result kivbackup(const std::vector<std::string>& args,
                            harness::RunOptions opts = {}) const {
    // Running in the temporary directory lets tests pass bare names such as "db" and find "db.bak"
    // beside them.
    opts.argv0 = "kivbackup";
    opts.cwd = dir();
    return harness::run_tool("kivbackup", args, opts);
  }

  // kivbackup under a shell with the given umask.
  harness::Result kivbackup_umask(mode_t mask, const std::string& args) const {
    // "%03o" writes masks up to 0777 as three octal digits, e.g. 022 as "022", which fits the
    // buffer with its terminator.
    char octal[8];
    snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mask));
    harness::RunOptions opts;
    opts.cwd = dir();
    // exec replaces the shell, so the status seen is kivbackup's own; args is pasted into the
    // command line without quoting, so callers pass only simple names.
    return harness::sh(std::string("umask ") + octal + " && exec '" +
                           harness::tool_path("kivbackup") + "' " + args,
                       opts);
  }

  // Looks the name up relative to the test's directory.
  bool exists(const std::string& name) const { return fs::exists(path(name)); }
};

TEST_F(KivbackupTest, UsageOnHelpAndWithoutNames) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Each case expects the usage text on standard output; -h exits 0, and no name at all, even
  // after other options, exits 1.
  const Case cases[] = {
      {{"-h"}, 0},
      {{"-h", "db"}, 0},  // help ends the run before any name is looked at
      {{}, 1},
      {{"-v", "-r"}, 1},
  };
  make_db(path("db"), sample_records());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = kivbackup(c.args);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    // No case ever makes a backup, even though a database named "db" exists.
    EXPECT_FALSE(exists("db.bak"));
  }
}

// The database is copied only when its modification time is later than the backup's in whole
// seconds; fractions of a second are ignored, so a database 0.9 s into the same second as a backup
// at 0.1 s is not newer.
TEST_F(KivbackupTest, CopiesOnlyWhenTheDatabaseIsNewerToTheSecond) {
  struct Case {
    const char* what;
    bool backup_exists;
    time_t backup_seconds;  // relative to the database
    long database_nanoseconds;
    long backup_nanoseconds;
    bool copied;
  };
  const Case cases[] = {
      {"no backup yet", false, 0, 0, 0, true},
      {"backup a second older", true, -1, 0, 0, true},
      {"backup much older", true, -100000, 0, 0, true},
      {"backup of the same second", true, 0, 0, 0, false},
      {"same second, database a fraction later", true, 0, 900000000, 100000000, false},
      {"backup a second newer", true, 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from fresh files, so no case sees a backup left by the one before.
    fs::remove(path("db"));
    fs::remove(path("db.bak"));
    make_db(path("db"), sample_records());
    // The time is set after make_db, since creating the file stamps it with the current time.
    set_mtime(path("db"), kDbTime, c.database_nanoseconds);
    if (c.backup_exists) {
      make_db(path("db.bak"), kOldCopy);
      // backup_seconds is an offset from the database time: -1 puts the backup one second earlier.
      set_mtime(path("db.bak"), kDbTime + c.backup_seconds, c.backup_nanoseconds);
    }

    const auto r = kivbackup({"db"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_db(path("db.bak")), c.copied ? sample_records() : kOldCopy);
    if (!c.copied) {
      // When no copy is due, the backup's own time must stay as the test set it.
      EXPECT_EQ(mtime_of(path("db.bak")), kDbTime + c.backup_seconds);
    }
    // The copy is built under the backup name plus ".tmp", which must be gone after a successful
    // run.
    EXPECT_FALSE(exists("db.bak.tmp"));
    EXPECT_EQ(read_db(path("db")), sample_records()) << "the source must stay as it was";
  }
}

// A name with no file behind it yields no message and no backup, and the names after it are still
// handled.
TEST_F(KivbackupTest, MissingDatabaseIsPassedOverSilently) {
  make_db(path("present"), sample_records());
  const auto r = kivbackup({"absent", "present"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(exists("absent.bak"));
  EXPECT_EQ(read_db(path("present.bak")), sample_records());
}

TEST_F(KivbackupTest, CopiesEveryRecordUnderEachWayOfHoldingTheSource) {
  // No options, -r, -l, and both together must all copy every record.
  const std::vector<std::string> option_sets[] = {{}, {"-r"}, {"-l"}, {"-l", "-r"}};
  make_db(path("db"), sample_records());
  for (const auto& options : option_sets) {
    SCOPED_TRACE(testing::PrintToString(options));
    // Only the backup is removed between runs; the source is reused.
    fs::remove(path("db.bak"));
    auto args = options;
    args.push_back("db");
    const auto r = kivbackup(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_db(path("db.bak")), sample_records());
  }
}

TEST_F(KivbackupTest, SuffixNamesTheBackup) {
  make_db(path("db"), sample_records());
  const auto r = kivbackup({"-s", ".old", "db"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_db(path("db.old")), sample_records());
  EXPECT_FALSE(exists("db.bak"));
  EXPECT_FALSE(exists("db.old.tmp"));
}

TEST_F(KivbackupTest, HashSizeOfTheCopy) {
  struct Case {
    int source_hash_size;
    std::vector<std::string> options;
    int copy_hash_size;
  };
  // A hash size of 0, like leaving -n out, keeps the source's size (77 stays 77); any other value
  // replaces it in either direction.
  const Case cases[] = {
      {77, {}, 77},
      {77, {"-n", "0"}, 77},
      {77, {"-n", "131"}, 131},
      {131, {"-n", "77"}, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options) + " from " + std::to_string(c.source_hash_size));
    fs::remove(path("db"));
    fs::remove(path("db.bak"));
    make_db(path("db"), sample_records(), c.source_hash_size);
    auto args = c.options;
    args.push_back("db");
    const auto r = kivbackup(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(hash_size_of(path("db.bak")), c.copy_hash_size);
    EXPECT_EQ(read_db(path("db.bak")), sample_records());
  }
}

// The bad size is refused when the temporary copy is created, so the message names the temporary
// file, and neither it nor a backup may remain.
TEST_F(KivbackupTest, NegativeHashSizeFailsWithoutLeavingFiles) {
  make_db(path("db"), sample_records());
  const auto r = kivbackup({"-n", "-1", "db"});
  EXPECT_EQ(r.err, "db.bak.tmp: Invalid argument\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("db.bak.tmp"));
  EXPECT_FALSE(exists("db.bak"));
}

TEST_F(KivbackupTest, CopyTakesTheSourcePermissionsLessTheUmask) {
  struct Case {
    mode_t source_mode;
    mode_t umask;
    mode_t copy_mode;
  };
  // Expected modes are the source mode with the umask bits cleared, e.g. 0666 & ~027 = 0640 and
  // 0777 & ~077 = 0700.
  const Case cases[] = {
      {0640, 022, 0640},
      {0666, 027, 0640},
      {0604, 0, 0604},
      {0777, 077, 0700},
  };
  for (const auto& c : cases) {
    // std::oct prints the modes in the octal form used in the table.
    SCOPED_TRACE(testing::Message() << std::oct << c.source_mode << " umask " << c.umask);
    fs::remove(path("db"));
    fs::remove(path("db.bak"));
    make_db(path("db"), sample_records());
    // make_db creates with 0600 less the test's umask; chmod then sets the exact source mode for
    // the case.
    ASSERT_EQ(chmod(path("db").c_str(), c.source_mode), 0);
    const auto r = kivbackup_umask(c.umask, "db");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    struct stat st {};
    ASSERT_EQ(stat(path("db.bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.copy_mode);
  }
}

TEST_F(KivbackupTest, StaleTemporaryFileIsReplaced) {
  struct Case {
    const char* what;
    bool database;  // a half-made database rather than loose bytes
  };
  // A leftover temporary file of either kind must be replaced by a complete copy and then renamed
  // away.
  const Case cases[] = {{"loose bytes", false}, {"an abandoned copy", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path("db"));
    fs::remove(path("db.bak"));
    fs::remove(path("db.bak.tmp"));
    make_db(path("db"), sample_records());
    if (c.database) {
      // A read-only file (0400) at the temporary name must still give way to the new copy.
      make_db(path("db.bak.tmp"), kOldCopy, 0, 0400);
    } else {
      harness::write_file(path("db.bak.tmp"), "left over from a run that was killed\n");
    }
    const auto r = kivbackup({"db"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_db(path("db.bak")), sample_records());
    EXPECT_FALSE(exists("db.bak.tmp"));
  }
}

// A backup name taken by a directory makes the final rename fail: that name
// fails with the complete copy left under the temporary name, and the next
// name is still backed up.
TEST_F(KivbackupTest, FailedRenameKeepsTheCompleteCopyAndGoesOn) {
  make_db(path("first"), sample_records());
  make_db(path("second"), kOldCopy);
  // A file inside keeps the directory from being empty, and the check below shows the tool did not
  // remove or replace it.
  fs::create_directory(path("first.bak"));
  harness::write_file(path("first.bak") / "keep", "x");
  // The directory's old time makes a backup due for "first".
  set_mtime(path("first.bak"), kDbTime);

  const auto r = kivbackup({"first", "second"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "first.bak: Is a directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_db(path("first.bak.tmp")), sample_records());
  EXPECT_TRUE(exists("first.bak/keep"));
  // "second" has no backup yet, so it is copied even after "first" failed.
  EXPECT_EQ(read_db(path("second.bak")), kOldCopy);
}

// A copy whose flush to disk failed must not replace the backup it was meant
// to supersede: after a crash neither would be left.
TEST_F(KivbackupTest, FailedFlushKeepsTheOldBackup) {
  make_db(path("db"), sample_records());
  make_db(path("db.bak"), kOldCopy);
  // An old time makes a backup due, so the tool does try to copy.
  set_mtime(path("db.bak"), kDbTime);

  harness::RunOptions opts;
  // The library named by BACKUP_FSYNC_FAIL_LIB is preloaded into the tool; the expected message
  // shows its flush to disk failing.
  opts.env["LD_PRELOAD"] = BACKUP_FSYNC_FAIL_LIB;
  // The interposed library is loaded ahead of the sanitizer runtime.
  const char* asan = getenv("ASAN_OPTIONS");
  // Appends with ':' to any options already set, so they keep their effect.
  opts.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                             (asan != nullptr ? ":" : "") + "verify_asan_link_order=0";
  const auto r = kivbackup({"db"}, opts);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "failed to fsync backup file\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_db(path("db.bak")), kOldCopy);
  EXPECT_FALSE(exists("db.bak.tmp"));
}

// An unknown option is reported in getopt style but does not change the exit status, and the name
// after it is still backed up.
TEST_F(KivbackupTest, UnknownOptionIsReportedAndTheNamesStillProcessed) {
  make_db(path("db"), sample_records());
  const auto r = kivbackup({"-x", "db"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kivbackup: invalid option -- 'x'\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_db(path("db.bak")), sample_records());
}

// Verify mode prints "name : N records" for each readable database and writes nothing, even where
// a backup would otherwise be due.
TEST_F(KivbackupTest, VerifyCountsHealthyDatabasesAndTouchesNothing) {
  make_db(path("full"), sample_records());
  make_db(path("full.bak"), kOldCopy);
  make_db(path("empty"), {});
  set_mtime(path("full"), kDbTime);
  set_mtime(path("full.bak"), kDbTime - 10);  // a backup would be due
  set_mtime(path("empty"), kDbTime);
  // Whole file contents are kept so any change to a byte is seen, not just a change of records.
  const std::string before[] = {harness::read_file(path("full")),
                                harness::read_file(path("full.bak")),
                                harness::read_file(path("empty"))};

  const auto r = kivbackup({"-v", "full", "empty"});
  // sample_records holds 5 records.
  EXPECT_EQ(r.out, "full : 5 records\nempty : 0 records\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(harness::read_file(path("full")), before[0]);
  EXPECT_EQ(harness::read_file(path("full.bak")), before[1]);
  EXPECT_EQ(harness::read_file(path("empty")), before[2]);
  EXPECT_EQ(mtime_of(path("full")), kDbTime);
  EXPECT_EQ(mtime_of(path("full.bak")), kDbTime - 10);
  EXPECT_FALSE(exists("empty.bak"));
}

// What the tool itself prints comes last on standard output; libkiv may have
// described the damage before it.
void expect_ends_with(const std::string& text, const std::string& tail) {
  // The size test comes first so compare never gets an offset below zero, which for size_t would
  // wrap.
  EXPECT_TRUE(text.size() >= tail.size() &&
              text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
      << "output: " << text << "expected at its end: " << tail;
}

mode_t current_umask() {
  // The umask can only be read by setting it, so it is set to 0 and at once put back.
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

void overwrite_start(const fs::path& p, size_t bytes) {
  std::string file = harness::read_file(p);
  // Count and replacement length are the same, clamped to the file size, so the file keeps its
  // length with its start filled with 0xA5 bytes.
  file.replace(0, std::min(bytes, file.size()), std::min(bytes, file.size()), '\xA5');
  harness::write_file(p, file);
}

void cut_to(const fs::path& p, double fraction) {
  // The new size is rounded down: 0.5 of an 8192-byte file leaves 4096 bytes, and 0 leaves it
  // empty.
  fs::resize_file(p, static_cast<uintmax_t>(static_cast<double>(fs::file_size(p)) * fraction));
}

TEST_F(KivbackupTest, VerifyRestoresADamagedDatabaseFromItsBackup) {
  struct Case {
    const char* what;
    void (*damage)(const fs::path&);
    std::vector<std::string> options;  // only -s plays a part in verify mode
    std::string backup;
  };
  // Each kind of damage must end with "db" rebuilt from the backup; the options show -n, -r and -l
  // make no difference in verify mode while -s chooses the backup name.
  const Case cases[] = {
      {"header overwritten", [](const fs::path& p) { overwrite_start(p, 512); }, {"-v"}, "db.bak"},
      {"truncated to half", [](const fs::path& p) { cut_to(p, 0.5); }, {"-v", "-n", "7"}, "db.bak"},
      {"truncated to nothing",
       [](const fs::path& p) { cut_to(p, 0); },
       {"-r", "-v", "-l"},
       "db.bak"},
      {"removed", [](const fs::path& p) { fs::remove(p); }, {"-v"}, "db.bak"},
      {"a stale temporary file beside it",
       [](const fs::path& p) {
         overwrite_start(p, 512);
         harness::write_file(p.string() + ".tmp", "stale");
       },
       {"-v"},
       "db.bak"},
      {"backup under another suffix",
       [](const fs::path& p) { overwrite_start(p, 512); },
       {"-s", "~", "-v"},
       "db~"},
  };
  const Records backup_records = {{"from", "the backup"}, {"second", "record"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The backup name is given as c_str() so all four names are const char* in one initializer
    // list.
    for (const auto& name : {"db", "db.tmp", "db.damaged", c.backup.c_str()})
      fs::remove(path(name));
    make_db(path("db"), sample_records(), 0, 0600);
    // The backup gets a hash size and mode unlike the database's, so the checks below show the
    // restored file takes both from the backup.
    make_db(path(c.backup), backup_records, 131, 0640);
    const std::string backup_before = harness::read_file(path(c.backup));
    c.damage(path("db"));

    auto args = c.options;
    args.push_back("db");
    const auto r = kivbackup(args);
    expect_ends_with(r.out, "restoring db\n");
    // A damaged file that is there is kept beside the restored one.
    EXPECT_EQ(r.err, exists("db.damaged") ? "kivbackup: kept the damaged db as db.damaged\n" : "");
    // Only the "removed" case leaves no damaged file to keep.
    EXPECT_EQ(exists("db.damaged"), std::string(c.what) != "removed");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_db(path("db")), backup_records);
    EXPECT_EQ(hash_size_of(path("db")), 131);
    // The expected mode is the backup's 0640 less the umask the tool inherits from this process.
    EXPECT_EQ(fs::status(path("db")).permissions(), fs::perms(0640 & ~current_umask()));
    EXPECT_EQ(harness::read_file(path(c.backup)), backup_before);
    EXPECT_FALSE(exists("db.tmp"));

    // A second verify run shows the restored file opens as a healthy database with the backup's
    // two records.
    const auto again = kivbackup({"-v", "db"});
    EXPECT_EQ(again.out, "db : 2 records\n");
    EXPECT_EQ(again.status, 0);
  }
}

// A source that libkiv refuses: the copy fails with the tool's message after
// whatever the library said, and leaves nothing behind.
TEST_F(KivbackupTest, SourceThatIsNoDatabaseFails) {
  // Plain bytes of no database format, so libkiv cannot open the file.
  harness::write_file(path("db"), std::string(8192, 'x'));
  const auto r = kivbackup({"db"});
  expect_ends_with(r.out, "Failed to open db\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("db.bak"));
  EXPECT_FALSE(exists("db.bak.tmp"));
}

// Without a backup the restore fails with the missing backup's name on standard error and status
// 1, yet the next name is still verified.
TEST_F(KivbackupTest, VerifyWithoutABackupFailsAndGoesOn) {
  make_db(path("broken"), sample_records());
  overwrite_start(path("broken"), 512);
  make_db(path("good"), kOldCopy);

  const auto r = kivbackup({"-v", "broken", "good"});
  expect_ends_with(r.out, "restoring broken\ngood : 1 records\n");
  EXPECT_EQ(r.err, "broken.bak: No such file or directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("broken.tmp"));
}

// A restore keeps the damaged file, byte for byte, under a name of its own
// beside the database: records newer than the backup may still be rescued
// from it. A second restore does not overwrite the first one's.
TEST_F(KivbackupTest, VerifyKeepsTheDamagedDatabase) {
  make_db(path("db.bak"), kOldCopy);
  // The first restore keeps the damaged file as db.damaged; the second, with that name taken, uses
  // db.damaged.1.
  for (const char* kept : {"db.damaged", "db.damaged.1"}) {
    SCOPED_TRACE(kept);
    make_db(path("new"), sample_records());
    // make_db refuses an existing file, and "db" exists after the first restore, so the fresh
    // database is made under another name and renamed over it.
    fs::rename(path("new"), path("db"));
    overwrite_start(path("db"), 512);
    const std::string damaged = harness::read_file(path("db"));
    const auto r = kivbackup({"-v", "db"});
    expect_ends_with(r.out, "restoring db\n");
    EXPECT_EQ(r.err, std::string("kivbackup: kept the damaged db as ") + kept + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_db(path("db")), kOldCopy);
    ASSERT_TRUE(exists(kept));
    EXPECT_TRUE(harness::read_file(path(kept)) == damaged);
  }
}

// A hash size that is not a whole number within range is a usage error: it
// never silently turns into some other size.
TEST_F(KivbackupTest, BadHashSizeIsAUsageError) {
  make_db(path("db"), kOldCopy);
  // Values past the range, letters, an empty string, trailing text, a lone sign, a leading blank
  // and a plus sign must each be refused.
  for (const char* bad : {"4294967297", "abc", "", "12x", "-", "99999999999", " 7", "+7"}) {
    SCOPED_TRACE(bad);
    const auto r = kivbackup({"-n", bad, "db"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, std::string("kivbackup: invalid hash size '") + bad + "'\n");
    EXPECT_FALSE(exists("db.bak"));
  }
  // After all the refusals a valid size still works, so none of them left a backup behind.
  const auto good = kivbackup({"-n", "131", "db"});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(hash_size_of(path("db.bak")), 131);
}

}  // namespace
