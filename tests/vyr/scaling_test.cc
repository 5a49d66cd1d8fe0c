// Work and memory that grow with the input: an entry of many attributes
// costs a number of name comparisons linear in their count, and values
// read from files are in memory once on their way to the store.
#include <harness.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "vyr.h"
#include "vyr_internal.h"
#include "zell.h"

namespace {

class Scaling : public harness::TempDirTest {
 protected:
  void SetUp() override {
    harness::TempDirTest::SetUp();
    top_ = zell_init("scaling test");
    vyr_ = vyr_init(top_, nullptr);
    ASSERT_EQ(vyr_connect(vyr_, path("d.vyr").c_str(), VYR_FLG_CREATE), VYR_SUCCESS)
        << vyr_errstring(vyr_);
  }
  void TearDown() override {
    zell_free(top_);
    harness::TempDirTest::TearDown();
  }

  void* top_ = nullptr;
  vyr_context* vyr_ = nullptr;
};

// An entry of n attributes of two values each, named "Attr<i>" (upper: a
// message the library must bring to normal form) or "attr<i>".
std::string wide_entry(const std::string& dn, unsigned n, bool upper) {
  std::string text = "dn: " + dn + "\n";
  for (unsigned i = 0; i < n; ++i) {
    std::string name = (upper ? "Attr" : "attr") + std::to_string(i);
    text += name + ": a\n" + name + ": b\n";
  }
  return text;
}

// Name comparisons to read an entry of n attributes, add it and find it.
uint64_t work_for(vyr_context* vyr, void* mem, unsigned n, bool upper) {
  std::string dn = "cn=w" + std::to_string(n) + (upper ? "u" : "l");
  std::string text = wide_entry(dn, n, upper);
  uint64_t before = vyr::name_comparisons.load();
  const char* s = text.c_str();
  vyr_ldif* ldif = vyr_ldif_read_string(vyr, &s);
  EXPECT_NE(ldif, nullptr) << vyr_errstring(vyr);
  if (!ldif) return 0;
  EXPECT_EQ(ldif->msg->num_elements, n);
  EXPECT_EQ(vyr_add(vyr, ldif->msg), VYR_SUCCESS) << vyr_errstring(vyr);
  vyr_ldif_read_free(vyr, ldif);
  vyr_result* res = nullptr;
  EXPECT_EQ(vyr_search(vyr, mem, &res, vyr_dn_new(mem, vyr, dn.c_str()), VYR_SCOPE_BASE, nullptr,
                       nullptr),
            VYR_SUCCESS);
  if (res && res->count == 1) {
    EXPECT_EQ(res->msgs[0]->num_elements, n);
    EXPECT_EQ(res->msgs[0]->elements[n - 1].num_values, 2u);
  } else {
    ADD_FAILURE() << "the entry is not found";
  }
  return vyr::name_comparisons.load() - before;
}

TEST_F(Scaling, NameComparisonsGrowLinearlyWithTheAttributes) {
  constexpr unsigned n = 1000;
  for (bool upper : {false, true}) {
    uint64_t small = work_for(vyr_, top_, n, upper);
    uint64_t large = work_for(vyr_, top_, 4 * n, upper);
    ASSERT_GT(small, 0u);
    // Linear work is 4 times as much; a scan of the attributes per
    // attribute would be 16 times.
    EXPECT_LT(static_cast<double>(large) / static_cast<double>(small), 6.0)
        << (upper ? "mixed case: " : "lower case: ") << small << " comparisons for " << n
        << " attributes, " << large << " for " << 4 * n;
  }
}

// A memory figure of the process from /proc/self/status (kB).
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

// The highest of the process's own memory (RssAnon: heap and stack, not
// the pages of the database file that libkiv maps) while it lives,
// sampled every millisecond: a copy of megabytes is seen, and a sample
// never shows more than the true peak.
class AnonPeak {
 public:
  AnonPeak() : peak_(status_kb("RssAnon:")), sampler_([this] { run(); }) {}
  ~AnonPeak() { stop(); }
  long stop() {
    if (sampler_.joinable()) {
      done_ = true;
      sampler_.join();
    }
    return peak_;
  }

 private:
  void run() {
    while (!done_) {
      peak_ = std::max(peak_.load(), status_kb("RssAnon:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    peak_ = std::max(peak_.load(), status_kb("RssAnon:"));
  }
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

// Memory (kB) above what was resident before, at the peak of reading an
// entry of four values of size bytes from files, normalising it under its
// record and adding it, as vyradd does.
long memory_for_file_values(vyr_context* vyr, size_t size, const std::string& dir) {
  std::string files[2];
  for (int i = 0; i < 2; ++i) {
    files[i] = dir + "/v" + std::to_string(size) + "_" + std::to_string(i);
    // Bytes that are no UTF-8 text: values compared as they are.
    std::ofstream(files[i]) << std::string(size, static_cast<char>(0xF0 + i));
  }
  std::string dn = "cn=f" + std::to_string(size);
  std::string text = "dn: " + dn + "\ncn: f\n";
  text += "description:< file://" + files[0] + "\n";
  text += "description:< file://" + files[1] + "\n";
  text += "photo:< file://" + files[0] + "\n";
  text += "jpegPhoto:< file://" + files[1] + "\n";
  long before = status_kb("RssAnon:");
  if (before < 0) return -1;
  AnonPeak sampled;
  const char* s = text.c_str();
  vyr_ldif* ldif = vyr_ldif_read_string(vyr, &s);
  EXPECT_NE(ldif, nullptr) << vyr_errstring(vyr);
  if (!ldif) return -1;
  EXPECT_EQ(vyr_msg_normalize(vyr, ldif, ldif->msg, &ldif->msg), VYR_SUCCESS);
  EXPECT_EQ(vyr_add(vyr, ldif->msg), VYR_SUCCESS) << vyr_errstring(vyr);
  long peak = sampled.stop() - before;
  vyr_ldif_read_free(vyr, ldif);
  // What was stored is read back whole.
  void* ctx = zell_init("search");
  vyr_result* res = nullptr;
  const char* attrs[] = {"description", nullptr};
  EXPECT_EQ(
      vyr_search(vyr, ctx, &res, vyr_dn_new(ctx, vyr, dn.c_str()), VYR_SCOPE_BASE, attrs, nullptr),
      VYR_SUCCESS);
  if (res && res->count == 1 && res->msgs[0]->num_elements == 1)
    EXPECT_EQ(res->msgs[0]->elements[0].values[1].length, size);
  else
    ADD_FAILURE() << "the entry is not found whole";
  zell_free(ctx);
  return peak;
}

TEST_F(Scaling, FileValuesAreInMemoryOnceOnTheirWayToTheStore) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed blocks and shadows memory: its "
                  "figures say nothing of the library's";
#endif
  if (status_kb("RssAnon:") < 0) GTEST_SKIP() << "this kernel does not tell a process's RssAnon";
  constexpr size_t n = 4u << 20;
  std::string dir = path("").string();
  long small = memory_for_file_values(vyr_, n, dir);
  long large = memory_for_file_values(vyr_, 4 * n, dir);
  ASSERT_GT(small, 0);
  long values_kb = static_cast<long>(4 * 4 * n / 1024);
  // The record read holds each value once; its normal form shares them and
  // libkiv writes the stored entry from them. A second copy of the values
  // anywhere on the way (the normal form, the stored form, a buffer of the
  // file read) would take twice their size.
  EXPECT_LT(static_cast<double>(large) / static_cast<double>(values_kb), 1.5)
      << "peak " << large << " kB for " << values_kb << " kB of values";
  EXPECT_LT(static_cast<double>(large) / static_cast<double>(small), 5.0)
      << small << " kB for values of " << n << " bytes, " << large << " for " << 4 * n;
}

}  // namespace
