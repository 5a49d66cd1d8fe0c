// vyrdel as an administrator runs it, on database files made through
// libvyr and read back through it after every run.

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "vyrtools_support.h"

namespace {

using namespace vyrtest;

std::string failed(const std::string& dn, int code) {
  return "delete of '" + dn + "' failed - (" + strerror_of(code) + ") *";
}

// o=x with one leaf, o=y alone, and the tree below ou=tree,o=test.
const std::string initial = entry("o=x") + entry("cn=leaf,o=x") + entry("o=y") + tree_ldif(3, 4);
const int tree_size = 1 + 3 * 5;

struct DelCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> out;
  int status;
  std::vector<std::string> gone;  // DNs that the run deleted (with -r: their subtrees)
};
void PrintTo(const DelCase& c, std::ostream* os) { *os << c.name; }

class VyrdelCases : public harness::TempDirTest, public ::testing::WithParamInterface<DelCase> {};

TEST_P(VyrdelCases, OutputStatusAndDatabase) {
  const DelCase& c = GetParam();
  auto db = path("dir.vyr");
  populate(db, initial);
  auto before = read_directory(db);
  auto r = run("vyrdel", db, c.args);
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.status, c.status) << r.out;
  EXPECT_EQ(r.err, "");
  expect_lines(r.out, c.out);

  auto want = before;
  for (const auto& gone : c.gone) {
    std::string base = norm(gone);
    std::erase_if(want,
                  [&](const auto& e) { return e.first == base || e.first.ends_with("," + base); });
  }
  EXPECT_EQ(dns(read_directory(db)), dns(want));
}

INSTANTIATE_TEST_SUITE_P(
    Vyrdel, VyrdelCases,
    ::testing::Values(
        DelCase{"one_entry", {"o=y"}, {"Deleted 1 record"}, 0, {"o=y"}},
        DelCase{"first_fails_second_deleted",
                {"o=absent", "o=y"},
                {failed("o=absent", 32), "Deleted 1 record"},
                0,
                {"o=y"}},
        DelCase{"first_deleted_second_fails",
                {"o=y", "o=absent"},
                {"Deleted 1 record", failed("o=absent", 32)},
                32,
                {"o=y"}},
        DelCase{"entry_with_children", {"o=x"}, {failed("o=x", 66)}, 66, {}},
        DelCase{"tree_delete_control",
                {"--controls", "tree_delete:1", "o=x"},
                {"Deleted 1 record"},
                0,
                {"o=x"}},
        DelCase{"recursive_leaf", {"-r", "cn=leaf,o=x"}, {"Deleted 1 records"}, 0, {"cn=leaf,o=x"}},
        DelCase{"recursive_tree",
                {"-r", "ou=tree,o=test"},
                {"Deleted " + std::to_string(tree_size) + " records"},
                0,
                {"ou=tree,o=test"}},
        DelCase{"recursive_branch_and_entry",
                {"-r", "cn=b1,ou=tree,o=test", "o=y"},
                {"Deleted 5 records", "Deleted 1 records"},
                0,
                {"cn=b1,ou=tree,o=test", "o=y"}},
        DelCase{"recursive_absent_base",
                {"-r", "o=y", "o=absent"},
                {"Deleted 1 records", failed("o=absent", 32)},
                32,
                {"o=y"}},
        DelCase{
            "recursive_no_entry_can_be_deleted",
            {"-r", "--controls", "1.2.3.4.5:1", "o=x"},
            {"Failed to delete 'cn=leaf,o=x' - *", "Failed to delete 'o=x' - *", failed("o=x", 1)},
            1,
            {}},
        // The root DN is the whole directory: an empty variable in a script
        // must not wipe it, with -r or without.
        DelCase{"root_dn", {""}, {failed("", 53)}, 53, {}},
        DelCase{"recursive_root_dn", {"-r", ""}, {failed("", 53)}, 53, {}},
        DelCase{"recursive_root_dn_then_entry",
                {"-r", "", "o=y"},
                {failed("", 53), "Deleted 1 records"},
                0,
                {"o=y"}},
        DelCase{"not_a_dn_between_two_good_ones",
                {"o=y", "no equals sign", "cn=leaf,o=x"},
                {"Deleted 1 record"},
                1,
                {"o=y"}},
        DelCase{"controls_that_do_not_parse",
                {"--controls", "no-such-control", "o=y"},
                {"parsing controls failed: *"},
                1,
                {}}),
    CaseName());

using Vyrdel = harness::TempDirTest;

TEST_F(Vyrdel, NoDnGivenOrBadOption) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--no-such-option", "o=y"},
        std::vector<std::string>{"-h"}}) {
    auto r = run("vyrdel", path("dir.vyr"), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.out.starts_with("Usage: vyrdel <options> <DN...>\nDeletes records from a vyr\n\n"))
        << r.out;
    EXPECT_GT(r.out.size(), 100u) << "the options' help follows";
  }
}

// The tests below watch every delete through a preloaded stand-in for
// vyr_delete_ctrl that logs the DNs and fails the one it is told to.
class VyrdelWatched : public harness::TempDirTest {
 protected:
  harness::Result run_watched(const std::vector<std::string>& args, const std::string& fail = "") {
    harness::RunOptions opts;
    opts.env["LD_PRELOAD"] = DELETE_SHIM;
    opts.env["VYRDEL_SHIM_LOG"] = path("deletes.log").string();
    if (!fail.empty()) opts.env["VYRDEL_SHIM_FAIL"] = norm(fail);
    // The sanitizer runtime would refuse to come after a preloaded library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    opts.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    return run("vyrdel", path("dir.vyr"), args, "", opts);
  }
  std::vector<std::string> deletes() {
    if (!std::filesystem::exists(path("deletes.log"))) return {};
    return lines_of(harness::read_file(path("deletes.log")));
  }
};

// Every entry of a deep subtree goes before its parent, and the named
// entry last.
TEST_F(VyrdelWatched, SubtreeDeletedDeepestFirst) {
  populate(path("dir.vyr"), entry("o=test") + tree_ldif(4, 30));
  auto r = run_watched({"-r", "ou=tree,o=test"});
  EXPECT_EQ(r.status, 0) << r.out;
  const int size = 1 + 4 * 31;
  EXPECT_EQ(r.out, "Deleted " + std::to_string(size) + " records\n");

  auto order = deletes();
  ASSERT_EQ(order.size(), static_cast<size_t>(size));
  EXPECT_EQ(order.back(), norm("ou=tree,o=test"));
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < order.size(); i++) at[order[i]] = i;
  for (const auto& [dn, i] : at) {
    for (const auto& [other, j] : at) {
      if (other != dn && other.ends_with("," + dn)) {
        EXPECT_LT(j, i) << other << " deleted after its ancestor " << dn;
      }
    }
  }
  EXPECT_EQ(dns(read_directory(path("dir.vyr"))), std::set<std::string>{norm("o=test")});
}

// One entry of the subtree refuses: the entries beside it go, it and its
// ancestors stay, and the run says so in its status.
TEST_F(VyrdelWatched, OneEntryOfTheSubtreeFails) {
  populate(path("dir.vyr"), tree_ldif(3, 2));
  const std::string refused = "cn=b1a,cn=b1,ou=tree,o=test";
  auto r = run_watched({"-r", "ou=tree,o=test"}, refused);
  EXPECT_EQ(r.status, 66) << r.out;
  expect_lines(
      r.out,
      {"Failed to delete '" + refused + "' - *", "Failed to delete 'cn=b1,ou=tree,o=test' - *",
       "Failed to delete 'ou=tree,o=test' - *", "Deleted 7 records", failed("ou=tree,o=test", 66)});
  EXPECT_EQ(deletes().size(), 10u);
  EXPECT_EQ(
      dns(read_directory(path("dir.vyr"))),
      (std::set<std::string>{norm(refused), norm("cn=b1,ou=tree,o=test"), norm("ou=tree,o=test")}));
}

}  // namespace
