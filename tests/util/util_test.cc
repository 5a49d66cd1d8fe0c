// The support layer: descriptors, retried I/O, whole-file reads, hex digits,
// base64,
// the standard descriptors and the version line.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/io.h"
#include "util/memory.h"
#include "util/standard_fds.h"
#include "util/unique_fd.h"
#include "util/version.h"

namespace {

using harness::TempDirTest;

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UtilHex, EveryByteValue) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int want = -1;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    EXPECT_EQ(util::hex_value(ch), want) << "byte " << c;
  }
}

TEST(UtilHex, BytesFromTwoDigits) {
  EXPECT_EQ(util::hex_byte('4', '1'), 0x41);
  EXPECT_EQ(util::hex_byte('f', 'F'), 0xFF);
  EXPECT_EQ(util::hex_byte('0', '0'), 0);
  EXPECT_EQ(util::hex_byte('g', '0'), -1);
  EXPECT_EQ(util::hex_byte('0', ' '), -1);
}

// RFC 4648's test vectors, both ways, and what is no base64.
TEST(UtilBase64, VectorsAndRefusals) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(util::base64_encode(plain), coded);
    std::string out = "old";
    EXPECT_TRUE(util::base64_decode(coded, out)) << coded;
    EXPECT_EQ(out, plain);
    // Decoding where the text stands (it only shrinks).
    std::string in_place = coded;
    auto n = util::base64_decode(in_place, in_place.data());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(in_place.substr(0, *n), plain);
  }
  for (std::string bad :
       {"Zg=", "Zg=a", "Z===", "=Zg=", "Zm9v\n", "Zm 9", "Zg==Zg==", "Zm9v*A=="}) {
    std::string out;
    EXPECT_FALSE(util::base64_decode(bad, out)) << bad;
  }
}

TEST(UtilUniqueFd, ClosesOnceAndMovesOwnership) {
  int raw = open("/dev/null", O_RDONLY);
  ASSERT_GE(raw, 0);
  {
    util::unique_fd a(raw);
    util::unique_fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    util::unique_fd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
  util::unique_fd d(open("/dev/null", O_RDONLY));
  const int kept = d.release();
  EXPECT_FALSE(d.valid());
  EXPECT_TRUE(is_open(kept));
  close(kept);
}

TEST(UtilMemory, FreesMallocedBytes) {
  // Under the sanitizers a leak or a mismatched delete here fails the run.
  util::unique_malloced<unsigned char> p(static_cast<unsigned char*>(std::malloc(16)));
  ASSERT_NE(p, nullptr);
  p.get()[0] = 1;
}

class UtilReadFile : public TempDirTest {};

TEST_F(UtilReadFile, WholeFileAndLimit) {
  std::string text(200000, 'x');
  text[123456] = 'y';
  harness::write_file(path("f"), text);
  std::string got;
  EXPECT_EQ(util::read_file(path("f").c_str(), text.size(), got), util::read_file_result::ok);
  EXPECT_EQ(got, text);
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(util::read_file(path("f").c_str(), text.size() - 1, bytes),
            util::read_file_result::too_large);
  harness::write_file(path("empty"), "");
  EXPECT_EQ(util::read_file(path("empty").c_str(), 0, got, util::file_kind::regular_only),
            util::read_file_result::ok);
  EXPECT_TRUE(got.empty());
  errno = 0;
  EXPECT_EQ(util::read_file(path("missing").c_str(), 10, got), util::read_file_result::failed);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(UtilReadFile, EndlessDeviceStopsAtTheLimit) {
  // /dev/zero never ends: the limit alone ends the read, and no more than
  // the limit is ever held.
  std::string got;
  EXPECT_EQ(util::read_file("/dev/zero", 300000, got), util::read_file_result::too_large);
  EXPECT_LE(got.size(), 300000u);
}

TEST_F(UtilReadFile, RegularOnlyRefusesWithoutWaiting) {
  // A FIFO with no writer: opening it for reading would wait for ever.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::string got;
  EXPECT_EQ(util::read_file(path("fifo").c_str(), 10, got, util::file_kind::regular_only),
            util::read_file_result::not_regular);
  EXPECT_EQ(util::read_file(dir().c_str(), 10, got, util::file_kind::regular_only),
            util::read_file_result::not_regular);
}

TEST(UtilIo, WriteAllThroughAPipeInPieces) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  util::unique_fd r(p[0]), w(p[1]);
  // More than a pipe holds: the writer must go on after short writes while
  // a child drains the other end.
  std::string data(1 << 20, 'a');
  for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>('b' + i % 7);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    r.reset();
    _exit(util::write_all(w.get(), data.data(), data.size()) == 0 ? 0 : 1);
  }
  w.reset();
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = util::read_some(r.get(), buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got, data);
}

TEST(UtilIo, WriteAllReportsTheError) {
  util::unique_fd full(open("/dev/full", O_WRONLY));
  if (!full) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(util::write_all(full.get(), "x", 1), ENOSPC);
}

class UtilPositioned : public TempDirTest {};

TEST_F(UtilPositioned, WritesAndReadsAtOffsets) {
  util::unique_fd fd(open(path("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  std::vector<std::pair<off_t, std::string>> reported;
  auto note = [&](off_t at, const char* bytes, std::size_t n) {
    reported.emplace_back(at, std::string(bytes, n));
  };
  const std::string big(300000, 'q');
  ASSERT_EQ(util::pwrite_all(fd.get(), "hello", 5, 10, note), 0);
  ASSERT_EQ(util::pwrite_all(fd.get(), big.data(), big.size(), 20, note), 0);
  ASSERT_EQ(util::pwrite_all(fd.get(), "HE", 2, 10), 0);
  // Each write reported where it went, and nothing else.
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported[0], std::make_pair(off_t{10}, std::string("hello")));
  off_t next = 20;
  std::string rest;
  for (std::size_t i = 1; i < reported.size(); ++i) {
    EXPECT_EQ(reported[i].first, next);
    next += static_cast<off_t>(reported[i].second.size());
    rest += reported[i].second;
  }
  EXPECT_EQ(rest, big);
  // The file position was never used: it is still at the start.
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);

  char buf[9] = {};
  ASSERT_EQ(util::pread_all(fd.get(), buf, 7, 8), 0);
  EXPECT_EQ(std::string(buf, 7), std::string("\0\0HEllo", 7));
  // A read past the end fails with EIO; one ending at the end succeeds.
  const off_t end = 20 + static_cast<off_t>(big.size());
  EXPECT_EQ(util::pread_all(fd.get(), buf, 2, end - 1), EIO);
  EXPECT_EQ(util::pread_all(fd.get(), buf, 1, end - 1), 0);
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(util::pread_all(fd.get(), buf, 0, end + 100), 0);
}

TEST_F(UtilPositioned, ShortWriteIsReportedBeforeTheFailure) {
  // Under a file size limit, a write across it writes what fits (a short
  // write) and the next one fails with EFBIG: the bytes that were written
  // are reported, and the error is returned. In a child, for the limit.
  const std::string file = path("f");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {
      10000, 10000
    };
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(20);
    util::unique_fd fd(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) _exit(21);
    const std::string data(8000, 'w');
    std::vector<std::pair<off_t, std::size_t>> reported;
    const int e = util::pwrite_all(
        fd.get(), data.data(), data.size(), 5000,
        [&](off_t at, const char*, std::size_t n) { reported.emplace_back(at, n); });
    if (e != EFBIG) _exit(22);
    if (reported.size() != 1 || reported[0] != std::pair<off_t, std::size_t>(5000, 5000)) _exit(23);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10000);
}

TEST(UtilIo, PositionedWriteReportsTheError) {
  util::unique_fd full(open("/dev/full", O_WRONLY));
  if (!full) GTEST_SKIP() << "no /dev/full";
  int reports = 0;
  EXPECT_EQ(
      util::pwrite_all(full.get(), "x", 1, 0, [&](off_t, const char*, std::size_t) { ++reports; }),
      ENOSPC);
  EXPECT_EQ(reports, 0);
}

void ignore(int) {}

TEST(UtilIo, RetriesInterruptedCalls) {
  // A read on an empty pipe, interrupted by a signal whose handler does not
  // restart system calls, must go on reading and return the byte written
  // after the signal.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  util::unique_fd r(p[0]), w(p[1]);
  struct sigaction sa {};
  sa.sa_handler = ignore;  // no SA_RESTART
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  pid_t parent = getpid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    usleep(100000);
    kill(parent, SIGALRM);
    usleep(100000);
    _exit(write(w.get(), "z", 1) == 1 ? 0 : 1);
  }
  char c = 0;
  EXPECT_EQ(util::read_some(r.get(), &c, 1), 1);
  EXPECT_EQ(c, 'z');
  int status = 0;
  waitpid(child, &status, 0);
  sigaction(SIGALRM, &old, nullptr);
}

// In a child: closes the given standard descriptors, reopens them, and
// reports by its status whether each now is the null device and a file
// opened afterwards gets a number above 2.
int child_after_closing(std::initializer_list<int> fds) {
  pid_t child = fork();
  if (child == 0) {
    for (int fd : fds) close(fd);
    util::open_standard_fds();
    struct stat null_st {};
    if (stat("/dev/null", &null_st) != 0) _exit(10);
    for (int fd : fds) {
      struct stat st {};
      if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev) _exit(11);
    }
    int next = open("/dev/null", O_RDONLY);
    _exit(next > 2 ? 0 : 12);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(UtilStandardFds, EachClosedOneIsReopened) {
  for (auto fds : {std::initializer_list<int>{0}, {1}, {2}, {1, 2}, {0, 2}, {0, 1, 2}}) {
    EXPECT_EQ(child_after_closing(fds), 0);
  }
}

TEST(UtilStandardFds, OpenOnesAreLeftAlone) {
  struct stat before {};
  ASSERT_EQ(fstat(1, &before), 0);
  util::open_standard_fds();
  struct stat after {};
  ASSERT_EQ(fstat(1, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_dev, after.st_dev);
}

TEST(UtilVersion, CommandLine) {
  char tool[] = "tool";
  char version[] = "--version";
  char other[] = "x";
  char* just_version[] = {tool, version, nullptr};
  char* more[] = {tool, version, other, nullptr};
  EXPECT_TRUE(util::version_requested(2, just_version));
  EXPECT_FALSE(util::version_requested(3, more));
  EXPECT_FALSE(util::version_requested(1, just_version));
}

}  // namespace
