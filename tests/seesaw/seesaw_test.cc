// seesaw and seesaw-static, run as real processes on real files: the probe
// against a second probe, the hand-over loop alone and in pairs, and a cycle
// of waiting processes that makes the kernel refuse a lock request.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

const char kUsage[] =
    "seesaw -rwmc <file> <num_locks>\n"
    "seesaw -l <file>\n"
    "\n"
    "Options\n"
    " -r    do reads\n"
    " -w    do writes\n"
    " -m    use mmap\n"
    " -c    check locks\n"
    " -l    test for working byte range locks\n";

const char kHolding[] =
    "Holding lock, press any key to continue...\n"
    "You should run the same command on another node now.\n";

const char kAlreadyLocked[] =
    "file already locked, calling check_lock to tell us who has it locked:\n";

// Generous: the sanitizer builds are slow, and the machine is shared.
constexpr auto kPatience = 30s;

std::string held_line(pid_t pid, int type, long start, long len) {
  return "check_lock failed: lock held: pid='" + std::to_string(pid) + "', type='" +
         std::to_string(type) + "', start='" + std::to_string(start) + "', len='" +
         std::to_string(len) + "'\n";
}

// The loop's output split into its rate reports and everything else. A rate
// report is a right-aligned number in 8 columns, " locks/sec" and a carriage
// return; anything malformed stays behind in `lines`.
struct LoopOutput {
  std::string lines;
  std::vector<unsigned long> rates;
};

LoopOutput split(const std::string& out) {
  static const std::string tail = " locks/sec\r";
  constexpr size_t width = 8;
  LoopOutput r;
  size_t pos = 0;
  for (size_t at = out.find(tail); at != std::string::npos; at = out.find(tail, at + 1)) {
    size_t begin = at >= width ? at - width : 0;
    std::string field = out.substr(begin, at - begin);
    size_t digits = field.find_first_not_of(' ');
    bool well_formed = begin >= pos && field.size() == width && digits != std::string::npos &&
                       field.find_first_not_of("0123456789", digits) == std::string::npos;
    if (!well_formed) continue;
    r.lines += out.substr(pos, begin - pos);
    r.rates.push_back(std::stoul(field));
    pos = at + tail.size();
  }
  r.lines += out.substr(pos);
  return r;
}

// The loop's lines without its increment reports.
std::string without_increments(const std::string& lines) {
  std::istringstream in(lines);
  std::string kept;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("data increment = ", 0) != 0) kept += line + "\n";
  return kept;
}

bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Rate reports written after the last occurrence of `text` (none if absent).
size_t rates_after(const std::string& out, const std::string& text) {
  auto at = out.rfind(text);
  if (at == std::string::npos) return 0;
  return split(out.substr(at + text.size())).rates.size();
}

// A descriptor of the test's own, through which it takes and queries locks.
class Opened {
 public:
  explicit Opened(const std::filesystem::path& p) : fd_(open(p.c_str(), O_RDWR | O_CREAT, 0600)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + p.string());
  }
  ~Opened() { close(fd_); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  int lock(int cmd, short type, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fcntl(fd_, cmd, &fl);
  }
  // Process id of a holder of a lock conflicting with a write lock, or 0.
  pid_t holder(off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    if (fcntl(fd_, F_GETLK, &fl) != 0) throw std::runtime_error("F_GETLK failed");
    return fl.l_type == F_UNLCK ? 0 : fl.l_pid;
  }
  unsigned char byte(off_t at) {
    unsigned char b = 0;
    if (pread(fd_, &b, 1, at) != 1) throw std::runtime_error("pread failed");
    return b;
  }
  void put(off_t at, unsigned char b) {
    if (pwrite(fd_, &b, 1, at) != 1) throw std::runtime_error("pwrite failed");
  }

 private:
  int fd_;
};

class Seesaw : public harness::TempDirTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::string bin() const { return harness::tool_path(GetParam()); }
  std::filesystem::path file() const { return path("shared"); }

  harness::Result run(const std::vector<std::string>& args, const std::string& input = "") {
    harness::RunOptions o;
    o.argv0 = "seesaw";
    o.input = input;
    o.timeout_seconds = 30;
    return harness::run(bin(), args, o);
  }
  std::unique_ptr<harness::Background> loop(const std::vector<std::string>& args) {
    return std::make_unique<harness::Background>(bin(), args);
  }
  // Ends loops that should still be running, and returns what they wrote.
  // All are stopped before any is killed: a loop that went on alone for a
  // moment would see only its own writes and report so.
  std::vector<harness::Result> stop(const std::vector<harness::Background*>& loops) {
    for (auto* bg : loops) bg->signal(SIGSTOP);
    for (auto* bg : loops) bg->signal(SIGTERM);
    for (auto* bg : loops) bg->signal(SIGCONT);
    std::vector<harness::Result> results;
    for (auto* bg : loops) {
      results.push_back(bg->wait(30));
      EXPECT_EQ(results.back().signal, SIGTERM)
          << "the loop had ended by itself: " << results.back().out;
    }
    return results;
  }
  harness::Result stop(harness::Background& bg) { return stop({&bg}).front(); }
};

struct ArgCase {
  const char* name;
  std::vector<std::string> args;  // "F" stands for the file in the test's directory
  std::string out;
  std::string err;
};

TEST_P(Seesaw, CommandLineErrorsEndWithStatusOne) {
  const std::string bad_count = "num_locks should be > 0\n";
  const std::vector<ArgCase> cases = {
      {"nothing at all", {}, kUsage, ""},
      {"options only", {"-rw"}, kUsage, ""},
      {"probe without a file", {"-l"}, kUsage, ""},
      {"file without num_locks", {"-rwmc", "F"}, kUsage, ""},
      {"unknown letter",
       {"-x", "F", "3"},
       "",
       "seesaw: invalid option -- 'x'\nUnknown option '?'\n"},
      {"unknown letter among known",
       {"-rwq", "F", "3"},
       "",
       "seesaw: invalid option -- 'q'\nUnknown option '?'\n"},
      {"unknown letter with the probe",
       {"-lz", "F"},
       "",
       "seesaw: invalid option -- 'z'\nUnknown option '?'\n"},
      {"zero", {"F", "0"}, bad_count, ""},
      {"negative", {"-rw", "--", "F", "-3"}, bad_count, ""},
      {"no digits", {"F", "many"}, bad_count, ""},
      {"beyond 32 bits", {"F", "4294967297"}, bad_count, ""},
      {"one past the largest", {"F", "2147483648"}, bad_count, ""},
      {"file in a missing folder", {"-rw", "missing/F", "3"}, "", ""},
      {"probe of a file in a missing folder", {"-l", "missing/F"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const auto& a : c.args)
      args.push_back(a == "F" ? file().string() : a == "missing/F" ? path("no/F").string() : a);
    auto r = run(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }
  // The file is opened, and so created, before num_locks is looked at; it
  // keeps its size until the loop is about to start.
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_P(Seesaw, ProbeAloneTakesTheLockAndWaitsForAKey) {
  const std::vector<ArgCase> cases = {
      {"plain", {"-l", "F"}, "", ""},
      {"further words ignored", {"-l", "F", "5", "more"}, "", ""},
      {"loop options ignored", {"-rwmcl", "F"}, "", ""},
  };
  harness::write_file(path("existing"), "xyz");
  for (const auto& target : {file(), path("existing")}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " on " + target.filename().string());
      std::vector<std::string> args;
      for (const auto& a : c.args) args.push_back(a == "F" ? target.string() : a);
      auto r = run(args, "\n");
      EXPECT_EQ(r.out, std::string(kHolding) + "Good bye.\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  }
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(harness::read_file(path("existing")), "xyz");
}

TEST_P(Seesaw, SecondProbeNamesTheFirstAsHolder) {
  // The first probe reads its key from a named pipe that the test keeps open,
  // so it holds the lock until the test writes to the pipe.
  auto fifo = path("key");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int key = open(fifo.c_str(), O_RDWR);
  ASSERT_GE(key, 0);
  harness::Background first(
      "/bin/sh", {"-c", "exec \"$0\" -l \"$1\" <\"$2\"", bin(), file().string(), fifo.string()});
  Opened mine(file());
  ASSERT_TRUE(eventually([&] { return mine.holder(0, 0) == first.pid(); }));

  auto second = run({"-l", file().string()});
  EXPECT_EQ(second.out, std::string(kAlreadyLocked) + held_line(first.pid(), F_WRLCK, 0, 0) +
                            "Working POSIX byte range locks\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.status, 0);

  ASSERT_EQ(write(key, "\n", 1), 1);
  auto r = first.wait(30);
  close(key);
  EXPECT_EQ(r.out, std::string(kHolding) + "Good bye.\n");
  EXPECT_EQ(r.status, 0);

  // Once the first has gone, the next probe takes the lock itself.
  auto third = run({"-l", file().string()}, "\n");
  EXPECT_EQ(third.out, std::string(kHolding) + "Good bye.\n");
  EXPECT_EQ(third.status, 0);
}

TEST_P(Seesaw, ProbeReportsTheConflictingLockAsTheKernelDescribesIt) {
  struct Held {
    short type;
    off_t start, len;
  };
  for (Held h :
       {Held{F_WRLCK, 0, 0}, Held{F_RDLCK, 0, 0}, Held{F_RDLCK, 5, 10}, Held{F_WRLCK, 4096, 1}}) {
    SCOPED_TRACE("type " + std::to_string(h.type) + " at " + std::to_string(h.start));
    Opened mine(file());
    ASSERT_EQ(mine.lock(F_SETLK, h.type, h.start, h.len), 0);
    auto r = run({"-l", file().string()});
    EXPECT_EQ(r.out, std::string(kAlreadyLocked) + held_line(getpid(), h.type, h.start, h.len) +
                         "Working POSIX byte range locks\n");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_P(Seesaw, LoopSetsTheFileSizeAndKeepsExistingBytes) {
  struct SizeCase {
    const char* name;
    std::optional<std::string> before;
    std::string num_locks;
    std::string after;
  };
  const std::vector<SizeCase> cases = {
      {"missing file", std::nullopt, "2", std::string(3, '\0')},
      {"larger file is cut", "abcdefgh", "3", "abcd"},
      {"smaller file is extended with zeros", "ab", "5", std::string("ab\0\0\0\0", 6)},
      {"digits followed by text", "abcdefgh", "4xyz", "abcde"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    if (c.before) harness::write_file(file(), *c.before);
    // Without -r and -w the loop only locks, so the bytes stay as they are.
    auto bg = loop({file().string(), c.num_locks});
    // The loop sets the size before it takes its first lock.
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return std::filesystem::file_size(file(), ec) == c.after.size() && !ec;
    }));
    Opened mine(file());
    ASSERT_TRUE(eventually([&] { return mine.holder(0, 0) == bg->pid(); }));
    stop(*bg);
    EXPECT_EQ(harness::read_file(file()), c.after);
  }
}

TEST_P(Seesaw, SingleLoopSeesOnlyItsOwnIncrement) {
  struct OneCase {
    std::vector<std::string> options;
    std::string lines;
    // Expected bytes after the run, given the three counters' changes.
    std::function<void(const std::string&)> check;
  };
  const std::string before = "abcdefgh";
  auto changed_by_passes = [&](const std::string& after) {
    // Each pass adds one to every counter; the loop was stopped somewhere in
    // a pass, so earlier bytes may be one ahead. The counters are bytes, so
    // the passes are only known modulo 256: 256 passes leave a byte as it
    // was. That the loop wrote at all is shown by its "data increment = 1"
    // line, which it prints only after reading back its own writes.
    auto passes = [&](int k) { return static_cast<uint8_t>(after[k] - before[k]); };
    uint8_t ahead01 = static_cast<uint8_t>(passes(0) - passes(1));
    uint8_t ahead12 = static_cast<uint8_t>(passes(1) - passes(2));
    EXPECT_TRUE(ahead01 <= 1 && ahead12 <= 1)
        << +passes(0) << " " << +passes(1) << " " << +passes(2);
  };
  const std::vector<OneCase> cases = {
      {{"-rw"}, "data increment = 1\n", changed_by_passes},
      {{"-r", "-w", "-m"}, "data increment = 1\n", changed_by_passes},
      {{"-w"}, "", [](const std::string& after) { EXPECT_EQ(after.substr(0, 3), "\1\1\1"); }},
      {{"-rm"}, "", [&](const std::string& after) { EXPECT_EQ(after.substr(0, 3), "abc"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.front() + (c.options.size() > 1 ? "..." : ""));
    harness::write_file(file(), before);
    auto args = c.options;
    args.insert(args.end(), {file().string(), "3"});
    auto bg = loop(args);
    // A rate report comes once more than a second has gone by: by then the
    // loop has been round the three bytes many times.
    ASSERT_TRUE(eventually([&] { return !split(bg->out_so_far()).rates.empty(); }));
    auto r = stop(*bg);
    auto out = split(r.out);
    EXPECT_EQ(out.lines, c.lines);
    for (unsigned long rate : out.rates) EXPECT_GT(rate, 0u);
    auto after = harness::read_file(file());
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3], 'd') << "the byte past the counters was touched";
    c.check(after);
  }
}

TEST_P(Seesaw, TwoLoopsSeeEachOthersWrites) {
  // The loops on three bytes cannot overtake each other, so between two
  // visits of one of them the other visits each byte exactly once.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-rw", "-rw"}, {"-rwm", "-rwm"}, {"-rw", "-rwm"}};
  for (const auto& [first_opts, second_opts] : cases) {
    SCOPED_TRACE(first_opts + " with " + second_opts);
    std::filesystem::remove(file());
    auto a = loop({first_opts, file().string(), "3"});
    auto b = loop({second_opts, file().string(), "3"});
    const std::string two = "data increment = 2\n";
    // Two rate reports after the last increment report: the increment has
    // stayed at 2 for more than a second of steady running.
    ASSERT_TRUE(eventually([&] {
      return rates_after(a->out_so_far(), two) >= 2 && rates_after(b->out_so_far(), two) >= 2;
    })) << a->out_so_far()
        << "\n"
        << b->out_so_far();
    for (const auto& r : stop({a.get(), b.get()})) {
      auto lines = split(r.out).lines;
      // The loop that starts first may run alone for a while and report 1.
      EXPECT_TRUE(lines == two || lines == "data increment = 1\n" + two) << lines;
    }
  }
}

TEST_P(Seesaw, OneByteLoopLetsOthersTakeIt) {
  // With one byte the loop holds no lock between iterations, so another
  // process can take byte 0 and change it under the lock; the loop, which
  // reads under the lock, sees the change once.
  auto bg = loop({"-rw", file().string(), "1"});
  const std::string one = "data increment = 1\n";
  ASSERT_TRUE(eventually([&] { return split(bg->out_so_far()).lines == one; }));
  Opened mine(file());
  ASSERT_TRUE(eventually([&] { return mine.lock(F_SETLK, F_WRLCK, 0, 1) == 0; }));
  mine.put(0, static_cast<unsigned char>(mine.byte(0) + 100));
  ASSERT_EQ(mine.lock(F_SETLK, F_UNLCK, 0, 1), 0);
  const std::string expected = one + "data increment = 101\n" + one;
  ASSERT_TRUE(eventually([&] { return split(bg->out_so_far()).lines == expected; }))
      << bg->out_so_far();
  EXPECT_EQ(split(stop(*bg).out).lines, expected);
}

TEST_P(Seesaw, DeadlockThenHeldByteEndsCheckingLoop) {
  // Two loops on two bytes: each holds one byte and asks for the other, a
  // cycle that the kernel breaks by refusing one request. The refused loop
  // carries on as though it held that byte; with -c its next step finds the
  // other loop's lock there and ends.
  const std::string refused = std::string(" failed! - ") + strerror(EDEADLK) + "\n";
  for (const std::string opts : {"-c", "-rwmc"}) {
    SCOPED_TRACE(opts);
    std::filesystem::remove(file());
    auto a = loop({opts, file().string(), "2"});
    auto b = loop({opts, file().string(), "2"});
    auto has_ended = [](const harness::Background& bg) {
      return bg.out_so_far().find("check_lock failed") != std::string::npos;
    };
    // Output is written out when the loop ends.
    ASSERT_TRUE(eventually([&] { return has_ended(*a) || has_ended(*b); }));
    auto& ended = has_ended(*a) ? *a : *b;
    auto& other = has_ended(*a) ? *b : *a;
    auto r = ended.wait(30);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    // The refused byte is the one that the loop then believes it holds.
    auto expected = [&](int byte) {
      return "lock at " + std::to_string(byte) + refused + held_line(other.pid(), F_WRLCK, byte, 1);
    };
    auto lines = without_increments(split(r.out).lines);
    EXPECT_TRUE(lines == expected(0) || lines == expected(1)) << r.out;
    EXPECT_EQ(without_increments(split(stop(other).out).lines), "");
  }
}

TEST_P(Seesaw, DeadlockWithoutCheckingIsReportedAndTheLoopGoesOn) {
  auto a = loop({file().string(), "2"});
  auto b = loop({file().string(), "2"});
  const std::string refused = std::string(" failed! - ") + strerror(EDEADLK) + "\n";
  // Failure messages reach the output with the next rate report.
  ASSERT_TRUE(eventually([&] {
    return rates_after(a->out_so_far(), refused) + rates_after(b->out_so_far(), refused) > 0;
  }));
  for (const auto& r : stop({a.get(), b.get()})) {
    // So many messages fill the output buffer, which is written out whenever
    // full: the kill may leave the last line cut short.
    std::string lines = split(r.out).lines;
    lines.erase(lines.rfind('\n') + 1);
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);)
      EXPECT_TRUE(line + "\n" == "lock at 0" + refused || line + "\n" == "lock at 1" + refused)
          << line;
  }
}

std::string build_name(const ::testing::TestParamInfo<std::string>& p) {
  std::string n = p.param;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
}

INSTANTIATE_TEST_SUITE_P(Builds, Seesaw, ::testing::Values("seesaw", "seesaw-static"), build_name);

}  // namespace
