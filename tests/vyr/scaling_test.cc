// Work that grows with the input: an entry of many attributes costs a
// number of name comparisons linear in their count.
#include <harness.h>

#include <string>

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
  uint64_t before = vyr::name_comparisons;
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
  return vyr::name_comparisons - before;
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

}  // namespace
