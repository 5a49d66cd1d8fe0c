// Test harness shared by every test program: running built tools, temporary
// directories, and children in network namespaces of their own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness {

// What a finished process left behind. Exactly one of `status` and `signal`
// is meaningful: `signal` is non-zero when a signal ended the process.
struct Result {
  std::string out;
  std::string err;
  int status = -1;
  int signal = 0;
  bool exited() const { return signal == 0; }
};

struct RunOptions {
  std::string input;                         // written to standard input, then closed
  std::map<std::string, std::string> env;    // added to (or replacing in) the environment
  std::vector<std::string> unset_env;        // removed from the environment
  std::optional<std::filesystem::path> cwd;  // working directory of the child
  std::string argv0;                         // argv[0] if not empty (else the program path)
  double timeout_seconds = 60;               // SIGKILL after this long
  // Standard output is a pipe whose reader has gone, with SIGPIPE ignored
  // (as some callers leave it): every write fails with EPIPE. `out` stays
  // empty.
  bool stdout_reader_gone = false;
  // Standard descriptors (0, 1, 2) the program starts without, as cron jobs
  // and daemons may start it.
  std::vector<int> closed_fds;
};

// Path of a built program of the project (build's bin/ folder).
std::string tool_path(const std::string& name);

// Runs `program` (a path) with `args`, feeding `opts.input` on standard input
// and capturing both output streams completely.
Result run(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& opts = {});

// Shorthand: run(tool_path(name), ...).
Result run_tool(const std::string& name, const std::vector<std::string>& args,
                const RunOptions& opts = {});

// A process started in the background; killed (SIGKILL) and reaped on
// destruction unless waited for. Output goes to files so that it can be read
// while the process still runs.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const RunOptions& opts = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits for the end of the process (after `timeout_seconds` it is killed).
  Result wait(double timeout_seconds = 60);
  // What the process has written so far.
  std::string out_so_far() const;
  std::string err_so_far() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  bool reaped_ = false;
  Result result_;
};

// Reads a whole file; throws on failure.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view data);

// What a program that must leave a file alone could change of it: whether
// it exists, its bytes and its time of last change. Set that time back
// first (age_file), so that a write within the same clock tick shows too.
struct FileState {
  bool exists = false;
  std::string bytes;
  std::filesystem::file_time_type mtime;
  bool operator==(const FileState&) const = default;
};
FileState file_state(const std::filesystem::path& p);
void age_file(const std::filesystem::path& p);

// Fixture with a fresh temporary directory, removed after the test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A temporary directory owned by a scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

// A small tmpfs mounted on a fresh temporary directory for the life of the
// object: a file system that fills up. Needs root (CAP_SYS_ADMIN); without
// it mounted() is false and why() says so, for a GTEST_SKIP.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(size_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }
  // Writes zeros into a new file until the file system is full.
  void fill(const std::string& name) const;

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

// Runs `fn` in a forked child inside a fresh network namespace whose loopback
// interface is up. GoogleTest assertions inside `fn` work as usual: a failure
// in the child makes this return false (and the child's messages are printed).
// Needs root (CAP_SYS_ADMIN); returns false with a message otherwise: a test
// that calls it starts with HARNESS_SKIP_UNLESS_NETNS().
bool in_new_netns(const std::function<void()>& fn, double timeout_seconds = 120);

// Why this process cannot make a network namespace (an ordinary user, a
// container without CAP_SYS_ADMIN), or nothing when it can. Tried for real,
// in a child that makes one and ends.
std::optional<std::string> netns_unavailable();

// Runs a shell command line (/bin/sh -c), returning its result.
Result sh(const std::string& command, const RunOptions& opts = {});

}  // namespace harness

// Skips the running test, with the reason, where no network namespace can be
// made. ctest counts a skipped GoogleTest case as "Not Run (Skipped)".
#define HARNESS_SKIP_UNLESS_NETNS()                                                        \
  do {                                                                                     \
    if (auto harness_why_ = ::harness::netns_unavailable()) GTEST_SKIP() << *harness_why_; \
  } while (0)

// In a test: HARNESS_SKIP_UNLESS_NETNS();
//            ASSERT_TRUE(harness::in_new_netns([&] { ... }));
