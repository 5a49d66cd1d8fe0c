// kivbackup against other processes and against its own death: copies taken
// while a writer keeps changing the database show one committed state of it,
// and a copy killed at any point leaves the backup whole.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup_support.h"
#include "harness.h"
#include "kiv.h"

namespace {

namespace fs = std::filesystem;
using backup_support::read_db;
using backup_support::Records;
using backup_support::set_mtime;

// Leaves no doubt that a backup is due, whatever the clock did meanwhile.
void make_backup_due(const fs::path& backup) {
  if (fs::exists(backup)) set_mtime(backup, 1);
}

harness::Result run_kivbackup(const fs::path& dir, const std::vector<std::string>& args) {
  harness::RunOptions opts;
  opts.cwd = dir;
  return harness::run_tool("kivbackup", args, opts);
}

// A background process's output files appear only once the child runs: until
// then there is nothing to read.
std::string out_so_far(const harness::Background& process) {
  try {
    return process.out_so_far();
  } catch (const std::runtime_error&) {
    return "";
  }
}

void kill_and_reap(harness::Background& process) {
  process.signal(SIGKILL);
  try {
    process.wait();
  } catch (const std::runtime_error&) {
    // reaped before it had opened its output files
  }
}

struct LockMode {
  const char* name;
  std::vector<std::string> options;
};

void PrintTo(const LockMode& mode, std::ostream* os) { *os << mode.name; }

class KivbackupUnderLoad : public harness::TempDirTest,
                           public testing::WithParamInterface<LockMode> {};

TEST_P(KivbackupUnderLoad, EveryCopyShowsOneCommittedState) {
  backup_support::make_db(path("db"), {{"count", "0"}});
  harness::Background writer(harness::tool_path("backup_writer"), {path("db").string(), "7"});
  for (int i = 0; i < 1000 && out_so_far(writer).find("ready") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(out_so_far(writer), "ready\n") << writer.err_so_far();

  auto args = GetParam().options;
  args.push_back("db");
  std::set<Records> copies;
  for (int run = 0; run < 8; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    make_backup_due(path("db.bak"));
    const auto r = run_kivbackup(dir(), args);
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    const auto copy = read_db(path("db.bak"));
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(backup_support::invariant_broken(*copy), std::nullopt);
    copies.insert(*copy);
  }
  EXPECT_EQ(writer.err_so_far(), "");
  EXPECT_GT(copies.size(), 1u) << "the writer made no change while the copies were taken";
}

INSTANTIATE_TEST_SUITE_P(Modes, KivbackupUnderLoad,
                         testing::Values(LockMode{"transaction", {}},
                                         LockMode{"shared_lock", {"-r"}}),
                         [](const testing::TestParamInfo<LockMode>& mode) {
                           return std::string(mode.param.name);
                         });

// Generation g of the crash test's database: a record naming the generation
// and items whose values carry it, a few more each generation.
Records generation(int g) {
  Records records = {{"generation", std::to_string(g)}};
  for (int i = 0; i < 5000 + 7 * g; i++)
    records["key-" + std::to_string(i)] =
        "generation " + std::to_string(g) + " item " + std::to_string(i) + std::string(40, '.');
  return records;
}

struct kiv_closer {
  void operator()(KIV* kiv) const { kiv_close(kiv); }
};

// Turns the database into generation g in one transaction.
void rewrite(const fs::path& db, int g) {
  std::unique_ptr<KIV, kiv_closer> kiv(kiv_open(db.c_str(), 0, KIV_DEFAULT, O_RDWR, 0));
  ASSERT_TRUE(kiv) << "cannot open the database again";
  ASSERT_EQ(kiv_transaction_start(kiv.get()), 0) << kiv_errorstr(kiv.get());
  for (const auto& [key, value] : generation(g)) {
    Datum k{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())), key.size()};
    Datum v{reinterpret_cast<unsigned char*>(const_cast<char*>(value.data())), value.size()};
    ASSERT_EQ(kiv_store(kiv.get(), k, v, KIV_REPLACE), 0) << kiv_errorstr(kiv.get());
  }
  ASSERT_EQ(kiv_transaction_commit(kiv.get()), 0) << kiv_errorstr(kiv.get());
}

// The backup must be one complete generation, no later than the database's.
void expect_whole_generation(const fs::path& backup, int newest) {
  const auto copy = read_db(backup);
  ASSERT_TRUE(copy.has_value()) << "the backup cannot be read";
  const auto g = copy->find("generation");
  ASSERT_NE(g, copy->end()) << "the backup holds no generation record";
  const int n = std::stoi(g->second);
  ASSERT_LE(n, newest);
  EXPECT_TRUE(*copy == generation(n)) << "the backup is not all of generation " << n;
}

class KivbackupKilled : public harness::TempDirTest {};

TEST_F(KivbackupKilled, BackupIsAlwaysAWholeCopy) {
  backup_support::make_db(path("db"), generation(0));
  const auto start = std::chrono::steady_clock::now();
  const auto first = run_kivbackup(dir(), {"db"});
  const auto copy_time = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(first.status, 0) << first.err;

  // Kill points spread over the length of one whole copy, alternating the
  // two ways of holding the source.
  constexpr int kRounds = 12;
  int stale_files = 0;
  for (int round = 1; round <= kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(rewrite(path("db"), round));
    make_backup_due(path("db.bak"));
    std::vector<std::string> args = {"db"};
    if (round % 2 == 0) args.insert(args.begin(), "-r");
    harness::RunOptions opts;
    opts.cwd = dir();
    harness::Background copy(harness::tool_path("kivbackup"), args, opts);
    std::this_thread::sleep_for(copy_time * (round - 1) / kRounds);
    kill_and_reap(copy);

    ASSERT_NO_FATAL_FAILURE(expect_whole_generation(path("db.bak"), round));
    if (fs::exists(path("db.bak.tmp"))) stale_files++;
  }
  EXPECT_GT(stale_files, 0) << "no kill landed in the middle of a copy";

  // The database came through the killed transactions and locks unharmed,
  // and the next run clears the leftovers and makes a fresh copy.
  EXPECT_TRUE(read_db(path("db")) == generation(kRounds));
  make_backup_due(path("db.bak"));
  const auto last = run_kivbackup(dir(), {"db"});
  EXPECT_EQ(last.out, "");
  EXPECT_EQ(last.err, "");
  EXPECT_EQ(last.status, 0);
  EXPECT_TRUE(read_db(path("db.bak")) == generation(kRounds));
  EXPECT_FALSE(fs::exists(path("db.bak.tmp")));
}

}  // namespace
