// Running out of memory inside the library: each call that fails for it
// returns a failure code (or null) with a reason, and none lets a C++
// exception out. Every allocation of the call, one after the other, is
// made to fail until the call gets through.
#include <atomic>
#include <string>

#include "vyr_cmdline.h"
#include "vyrtest.h"

namespace vyrtest {
extern std::atomic<long> fail_allocation_in;
}

namespace {

using vyrtest::fail_allocation_in;

// The file name of the n-th database, built by appending (GCC 12 warns
// wrongly about overlapping copies in "c" + std::to_string(n) at -O3).
std::string db_name(int n) {
  std::string name = "c";
  name += std::to_string(n);
  name += ".vyr";
  return name;
}

// Makes call() with its n-th allocation failing, for n = 1, 2, ..., until
// a call makes fewer allocations than n and so succeeds; check() judges
// each outcome (true: the call succeeded). Returns the number of calls that
// failed. Only call() runs with an allocation set to fail.
template <class Call, class Check>
long fail_each_allocation(Call call, Check check) {
  for (long n = 1; n < 200000; ++n) {
    fail_allocation_in = n;
    auto outcome = call();
    bool fired = fail_allocation_in.load() == 0;
    fail_allocation_in = 0;
    bool ok = check(outcome);
    if (!fired) {
      EXPECT_TRUE(ok) << "the call failed without an allocation failing";
      return n - 1;
    }
    if (::testing::Test::HasFailure()) return n;
  }
  ADD_FAILURE() << "the call never got through";
  return 0;
}

// A failure code of an int call: the library's out-of-memory code, with a
// reason.
bool failed_for_memory(vyr_context* vyr, int rc) {
  if (rc == VYR_SUCCESS) return true;
  EXPECT_EQ(rc, VYR_ERR_OPERATIONS_ERROR) << vyr_errstring(vyr);
  EXPECT_STRNE(vyr_errstring(vyr), "");
  return false;
}

class OutOfMemory : public vyrtest::VyrTest {};

TEST_F(OutOfMemory, Connect) {
  int attempts = 0;
  vyrtest::Context ctx;
  vyr_context* v = nullptr;
  auto next_name = [&] { return path(db_name(attempts++)).string(); };
  std::string db = next_name();
  long failures = fail_each_allocation(
      [&] {
        // A new handle on a new file each time.
        v = vyr_init(ctx.get(), nullptr);
        return v ? vyr_connect(v, db.c_str(), VYR_FLG_CREATE) : -1;
      },
      [&](int rc) {
        db = next_name();
        return rc != -1 && failed_for_memory(v, rc);
      });
  EXPECT_GT(failures, 0);
  // A file left half made by a failed attempt is refused or taken as it
  // is, never crashed on.
  for (int i = 0; i < attempts; ++i) {
    vyr_context* again = vyr_init(ctx.get(), nullptr);
    std::string name = path(db_name(i)).string();
    int rc = vyr_connect(again, name.c_str(), VYR_FLG_CREATE);
    EXPECT_TRUE(rc == VYR_SUCCESS || rc == VYR_ERR_OPERATIONS_ERROR) << rc;
  }
}

TEST_F(OutOfMemory, AddOfADeepDn) {
  std::string dn = "cn=leaf";
  for (int i = 0; i < 60; ++i) dn += ",ou=level" + std::to_string(i);
  std::string ldif = "dn: " + dn + "\ncn: leaf\ndescription: deep\n";
  vyrtest::Context ctx;
  const char* s = ldif.c_str();
  vyr_ldif* rec = vyr_ldif_read_string(vyr_, &s);
  ASSERT_NE(rec, nullptr) << vyr_errstring(vyr_);
  long failures = fail_each_allocation(
      [&] { return vyr_add(vyr_, rec->msg); },
      [&](int rc) {
        bool ok = failed_for_memory(vyr_, rc);
        // A failed add leaves nothing behind.
        if (!ok) {
          EXPECT_TRUE(vyrtest::search(vyr_, "", VYR_SCOPE_SUBTREE, nullptr).empty());
        }
        return ok;
      });
  EXPECT_GT(failures, 0);
  EXPECT_EQ(vyrtest::search(vyr_, "", VYR_SCOPE_SUBTREE, nullptr),
            std::vector<std::string>{vyrtest::fold(dn)});
}

TEST_F(OutOfMemory, AddInsideATransactionFailsIt) {
  ASSERT_EQ(vyrtest::add_ldif(vyr_, "dn: dc=top\ndc: top\n"), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), VYR_SUCCESS);
  ASSERT_EQ(vyrtest::add_ldif(vyr_, "dn: cn=a,dc=top\ncn: a\n"), 0);
  vyrtest::Context ctx;
  vyr_message* msg = vyr_msg_new(ctx.get());
  msg->dn = vyr_dn_new(msg, vyr_, "cn=b,dc=top");
  ASSERT_EQ(vyr_msg_add_value(msg, "cn", "b", 1), VYR_SUCCESS);
  fail_allocation_in = 2;
  int rc = vyr_add(vyr_, msg);
  fail_allocation_in = 0;
  EXPECT_EQ(rc, VYR_ERR_OPERATIONS_ERROR) << vyr_errstring(vyr_);
  // The add stopped half way: the transaction can only be cancelled.
  EXPECT_NE(vyr_transaction_commit(vyr_), VYR_SUCCESS);
  EXPECT_EQ(vyrtest::search(vyr_, "", VYR_SCOPE_SUBTREE, nullptr),
            std::vector<std::string>{"dc=top"});
}

TEST_F(OutOfMemory, Search) {
  ASSERT_EQ(vyrtest::add_ldif(vyr_,
                              "dn: dc=top\ndc: top\n\n"
                              "dn: cn=a,dc=top\ncn: a\nsn: x\n\n"
                              "dn: cn=b,dc=top\ncn: b\nsn: y\n"),
            0);
  vyr_dn* base = vyr_dn_new(top_.get(), vyr_, "dc=top");
  const char* attrs[] = {"cn", "sn", nullptr};
  vyrtest::Context ctx;
  vyr_result* res = nullptr;
  long failures = fail_each_allocation(
      [&] {
        return vyr_search(vyr_, ctx.get(), &res, base, VYR_SCOPE_SUBTREE, attrs, "(|(sn=x)(cn=b))");
      },
      [&](int rc) {
        if (rc == VYR_SUCCESS) {
          EXPECT_EQ(res->count, 2u);
        }
        return failed_for_memory(vyr_, rc);
      });
  EXPECT_GT(failures, 0);
}

TEST_F(OutOfMemory, LdifRead) {
  harness::write_file(path("v.txt"), std::string(5000, 'v'));
  std::string text =
      "version: 1\ndn: cn=a,dc=top\ncn: a\ndescription:: ZGVzY3JpcHRpb24=\n"
      "description:< file://" +
      path("v.txt").string() + "\nsn: folded\n  line\n\ndn: cn=b\ncn: b\n";
  long failures = fail_each_allocation(
      [&] {
        const char* s = text.c_str();
        return vyr_ldif_read_string(vyr_, &s);
      },
      [&](vyr_ldif* rec) {
        if (rec) {
          EXPECT_EQ(vyrtest::values(rec->msg, "description").size(), 2u);
          vyr_ldif_read_free(vyr_, rec);
          return true;
        }
        EXPECT_STRNE(vyr_errstring(vyr_), "");
        return false;
      });
  EXPECT_GT(failures, 0);
}

// The common command line cannot return a failure: out of memory ends the
// tool with status 1 and a message, as other failures there do.
TEST_F(OutOfMemory, CommandLineEndsTheTool) {
  std::string db = path("cmd.vyr").string();
  const char* argv[] = {"vyradd", "-H", db.c_str(), "in.ldif", nullptr};
  EXPECT_EXIT(
      {
        vyr_context* v = vyr_init(top_.get(), nullptr);
        fail_allocation_in = 1;
        vyr_cmdline_process(v, 4, argv, [](vyr_context*) { std::exit(2); });
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "out of memory");
}

}  // namespace
