// The progress line of kivrestore and kivbackup: drawn on standard error when
// it is a terminal, and nothing at all written when it is not.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "kiv.h"

namespace {

constexpr int kRecords = 1000;

class Progress : public harness::TempDirTest {
 protected:
  void SetUp() override {
    harness::TempDirTest::SetUp();
    // A database and its dump text, the same records.
    KIV* k = kiv_open(path("db").c_str(), 0, 0, O_RDWR | O_CREAT, 0600);
    ASSERT_NE(k, nullptr);
    std::string dump;
    for (int i = 0; i < kRecords; ++i) {
      std::string key = "key";
      key += std::to_string(i);
      const std::string value(40, 'v');
      Datum kd{reinterpret_cast<unsigned char*>(key.data()), key.size()};
      Datum vd{reinterpret_cast<unsigned char*>(const_cast<char*>(value.data())), value.size()};
      ASSERT_EQ(kiv_store(k, kd, vd, KIV_INSERT), 0);
      dump += "{\nkey(" + std::to_string(key.size()) + ") = \"" + key + "\"\n";
      dump += "data(" + std::to_string(value.size()) + ") = \"" + value + "\"\n}\n";
    }
    ASSERT_EQ(kiv_close(k), 0);
    harness::write_file(path("dump"), dump);
  }

  // The command lines of both tools, standard output thrown away.
  std::string restore() const {
    return harness::tool_path("kivrestore") + " " + path("new").string() + " <" +
           path("dump").string() + " >/dev/null";
  }
  std::string backup() const {
    return harness::tool_path("kivbackup") + " " + path("db").string() + " >/dev/null";
  }
  std::string verify() const {
    return harness::tool_path("kivbackup") + " -v " + path("db").string() + " >/dev/null";
  }

  // Removes what a run made: kivrestore's database and kivbackup's copy.
  void clear() const {
    std::filesystem::remove(path("new"));
    std::filesystem::remove(path("db.bak"));
  }

  // Runs the command with a clock that races ahead, standard error a pipe or
  // (under script(1)) a terminal; returns what reached standard error.
  harness::Result run(const std::string& command, bool terminal) const {
    harness::RunOptions o;
    o.env["LD_PRELOAD"] = PROGRESS_CLOCK_LIB;
    const char* asan = getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                            (asan != nullptr ? ":" : "") + "verify_asan_link_order=0";
    if (!terminal) return harness::sh(command, o);
    harness::Result r = harness::sh("script -qec '" + command + "' /dev/null", o);
    r.err = r.out;  // the terminal carries standard error only
    r.out.clear();
    return r;
  }
};

TEST_F(Progress, ShownOnATerminalOnly) {
  struct Case {
    const char* name;
    std::string command;
    std::string subject;
  } cases[] = {
      {"kivrestore", restore(), path("new").string()},
      {"kivbackup", backup(), path("db").string()},
      {"kivbackup -v", verify(), path("db").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    harness::Result r = run(c.command, false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "no terminal, no progress";

    clear();
    r = run(c.command, true);
    EXPECT_EQ(r.status, 0);
    // Lines drawn over each other while the work runs, then the final count.
    const std::string line = "\r" + c.subject + ": ";
    EXPECT_NE(r.err.find(line + "256 records, "), std::string::npos) << r.err;
    const std::string last = line + std::to_string(kRecords) + " records, ";
    const size_t at = r.err.rfind(last);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" records/s\033[K\r\n", at), std::string::npos) << r.err;
  }
}

// kivrestore reading a regular file knows how much of it is left: each line
// tells the share read, and the last one all of it. From a pipe it cannot.
TEST_F(Progress, ShareOfTheInputReadFromARegularFile) {
  // Several times the reader's buffer, so that the share grows in steps.
  constexpr int kMany = 30000;
  std::string dump;
  for (int i = 0; i < kMany; ++i) {
    const std::string key = "key" + std::to_string(i);
    dump += "{\nkey(" + std::to_string(key.size()) + ") = \"" + key + "\"\n";
    dump += "data(40) = \"" + std::string(40, 'v') + "\"\n}\n";
  }
  harness::write_file(path("big"), dump);
  const std::string tool = harness::tool_path("kivrestore") + " " + path("new").string();
  const std::string line = "\r" + path("new").string() + ": ";

  harness::Result r = run(tool + " <" + path("big").string() + " >/dev/null", true);
  EXPECT_EQ(r.status, 0);
  const size_t last = r.err.rfind(line);
  ASSERT_NE(last, std::string::npos) << r.err;
  const std::string final_line = line + std::to_string(kMany) + " records, 100%, ";
  EXPECT_EQ(r.err.substr(last, final_line.size()), final_line) << r.err;
  // Every line drawn carries a share; the shares never go down, and some
  // were drawn before the whole input was read.
  int previous = -1;
  bool partial = false;
  for (size_t at = r.err.find(line); at != std::string::npos; at = r.err.find(line, at + 1)) {
    const size_t count_end = r.err.find(" records, ", at);
    ASSERT_NE(count_end, std::string::npos);
    const size_t share_at = count_end + 10;
    const int share = std::atoi(r.err.c_str() + share_at);
    ASSERT_EQ(r.err[r.err.find_first_not_of("0123456789", share_at)], '%') << r.err;
    EXPECT_GE(share, previous);
    partial = partial || share < 100;
    previous = share;
  }
  EXPECT_TRUE(partial) << r.err;

  clear();
  r = run("cat " + path("big").string() + " | " + tool + " >/dev/null", true);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(line + std::to_string(kMany) + " records, "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('%'), std::string::npos) << "no share of a pipe: " << r.err;
}

}  // namespace
