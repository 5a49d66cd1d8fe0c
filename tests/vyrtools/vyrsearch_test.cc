// vyrsearch on database files made through libvyr, and the round trip
// vyradd -> vyrsearch -> vyradd that must give the same directory.
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "vyrtools_support.h"

namespace {

using namespace vyrtest;

// The DNs of LDIF output as printed ("dn:" lines, base64 ones included
// as they stand), in output order.
std::vector<std::string> dn_lines(const std::string& ldif) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(ldif))
    if (line.starts_with("dn:")) out.push_back(line);
  return out;
}

// o=test, the seven entries of tree_ldif(2, 2) and ou=other: nine entries in all. Only ou=other
// has a mail value, and the filter case depends on that.
const std::string tree = entry("o=test") + tree_ldif(2, 2) +
                         entry("ou=other,o=test", {{"cn", "other"}, {"mail", "o@example.org"}});

// One table row: the arguments that follow -H, and the DNs exactly as vyrsearch prints them. They
// are compared as text, not normalised.
struct ScopeCase {
  const char* name;
  std::vector<std::string> args;
  std::set<std::string> dns;  // the entries found
};
// Lets gtest show the row name in failure messages instead of the raw bytes of the struct.
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

// No entry of LDIF output comes ahead of one of its ancestors.
void expect_parents_first(const std::vector<std::string>& order) {
  // Checks every pair in which i comes before j. For "dn: cn=b0a,cn=b0,ou=tree,o=test" ahead of
  // "dn: cn=b0,ou=tree,o=test", substr(4) drops "dn: ", so below is ",cn=b0,ou=tree,o=test"; the
  // earlier line ends with it and the check fails. Because of the leading comma, only whole RDNs
  // count as an ancestor.
  for (size_t i = 0; i < order.size(); i++)
    for (size_t j = i + 1; j < order.size(); j++) {
      std::string below = ",";  // appended: GCC 12 at -O3 misreads "," + substr
      below += order[j].substr(4);
      EXPECT_FALSE(order[i].ends_with(below))
          << order[i] << " printed before its ancestor " << order[j];
    }
}

class VyrsearchScopes : public harness::TempDirTest,
                        public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(VyrsearchScopes, EntriesParentsFirst) {
  populate(path("dir.vyr"), tree);
  auto r = run("vyrsearch", path("dir.vyr"), GetParam().args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The output must open with the version line and a blank line, even when no entry matches.
  EXPECT_TRUE(r.out.starts_with("version: 1\n\n")) << r.out;
  auto order = dn_lines(r.out);
  std::set<std::string> want;
  for (const auto& dn : GetParam().dns) want.insert("dn: " + dn);
  // Set equality checks which entries were found. The size check that follows catches a DN printed
  // twice, which the set would merge.
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), want) << r.out;
  EXPECT_EQ(order.size(), want.size()) << r.out;
  expect_parents_first(order);
}

// base gives only the base, and one gives b0 and b1 but not their base or grandchildren. With no
// -s the search acts like sub. The filter over o=test matches b1a and b1ab by the cn prefix and
// ou=other by mail. nothing_matches succeeds with only the version header.
INSTANTIATE_TEST_SUITE_P(
    Vyrsearch, VyrsearchScopes,
    ::testing::Values(ScopeCase{"base", {"-b", "ou=tree,o=test", "-s", "base"}, {"ou=tree,o=test"}},
                      ScopeCase{"one_level",
                                {"-b", "ou=tree,o=test", "-s", "one"},
                                {"cn=b0,ou=tree,o=test", "cn=b1,ou=tree,o=test"}},
                      ScopeCase{"subtree",
                                {"-b", "cn=b1,ou=tree,o=test", "-s", "sub"},
                                {"cn=b1,ou=tree,o=test", "cn=b1a,cn=b1,ou=tree,o=test",
                                 "cn=b1ab,cn=b1a,cn=b1,ou=tree,o=test"}},
                      ScopeCase{
                          "subtree_by_default",
                          {"-b", "cn=b0a,cn=b0,ou=tree,o=test"},
                          {"cn=b0a,cn=b0,ou=tree,o=test", "cn=b0ab,cn=b0a,cn=b0,ou=tree,o=test"}},
                      ScopeCase{"filter",
                                {"-b", "o=test", "(|(cn=b1a*)(mail=*))"},
                                {"ou=other,o=test", "cn=b1a,cn=b1,ou=tree,o=test",
                                 "cn=b1ab,cn=b1a,cn=b1,ou=tree,o=test"}},
                      ScopeCase{"nothing_matches", {"-b", "o=test", "(cn=nobody)"}, {}}),
    CaseName());

using Vyrsearch = harness::TempDirTest;

TEST_F(Vyrsearch, WholeDirectoryParentsFirst) {
  populate(path("dir.vyr"), tree);
  auto r = run("vyrsearch", path("dir.vyr"), {});
  EXPECT_EQ(r.status, 0) << r.err;
  auto order = dn_lines(r.out);
  // No base and no filter: all nine entries of tree.
  ASSERT_EQ(order.size(), 9u) << r.out;
  expect_parents_first(order);
}

TEST_F(Vyrsearch, OnlyTheAttributesAskedFor) {
  populate(path("dir.vyr"), tree);
  // CN is asked for in upper case; parse_ldif lower-cases types, so it still compares as cn.
  // objectClass appears in the filter, but it must not be printed.
  auto r = run("vyrsearch", path("dir.vyr"),
               {"-b", "ou=other,o=test", "-s", "base", "(objectClass=*)", "mail", "CN"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_ldif(r.out),
            (Directory{{norm("ou=other,o=test"), {"cn: other", "mail: o@example.org"}}}))
      << r.out;
}

struct FailCase {
  const char* name;
  std::vector<std::string> args;
  int status;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class VyrsearchFailures : public harness::TempDirTest,
                          public ::testing::WithParamInterface<FailCase> {};

TEST_P(VyrsearchFailures, MessageAndStatus) {
  populate(path("dir.vyr"), tree);
  // A snapshot, so the check can show that a failed search changed nothing.
  auto before = read_directory(path("dir.vyr"));
  auto r = run("vyrsearch", path("dir.vyr"), GetParam().args);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("vyrsearch: ")) << r.err;
  EXPECT_EQ(read_directory(path("dir.vyr")), before);
}

INSTANTIATE_TEST_SUITE_P(
    Vyrsearch, VyrsearchFailures,
    ::testing::Values(FailCase{"absent_base", {"-b", "o=absent"}, 32},
                      FailCase{"base_not_a_dn", {"-b", "no equals"}, 34},
                      FailCase{"absent_base_one_level", {"-b", "cn=x,o=test", "-s", "one"}, 32}),
    CaseName());

// --help on standard output with status 0, listing what a search uses and
// nothing else; no database is needed for it.
TEST_F(Vyrsearch, Help) {
  // Runs without -H and with VYR_URL unset, for both spellings of the option.
  for (const char* opt : {"--help", "-h"}) {
    harness::RunOptions opts;
    opts.unset_env.push_back("VYR_URL");
    auto r = harness::run_tool("vyrsearch", {opt}, opts);
    EXPECT_EQ(r.status, 0) << opt;
    EXPECT_EQ(r.err, "") << opt;
    EXPECT_TRUE(r.out.starts_with("Usage: vyrsearch [OPTION]... [FILTER [ATTRIBUTE]...]\n"))
        << r.out;
    for (const char* listed :
         {"-H, --url", "-b, --basedn", "-s, --scope", "-h, --help", "--version", "VYR_URL"})
      EXPECT_NE(r.out.find(listed), std::string::npos) << listed;
    // The options refused in UsageErrors must not appear in the help text either.
    for (const char* unlisted : {"--verbose", "--recursive", "--controls", "-v,", "-r,"})
      EXPECT_EQ(r.out.find(unlisted), std::string::npos) << unlisted;
  }
  // A write to /dev/full fails, so status 1 shows that the tool notices the failed write of its
  // help text.
  auto full = harness::sh(harness::tool_path("vyrsearch") + " --help >/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_TRUE(full.err.starts_with("vyrsearch: ")) << full.err;
}

// A command line that is not accepted: a message on standard error naming
// the tool, a pointer to --help, status 2, nothing read or written.
TEST_F(Vyrsearch, UsageErrors) {
  populate(path("dir.vyr"), tree);
  // Compares raw file bytes, which is stricter than comparing through read_directory.
  const std::string before = harness::read_file(path("dir.vyr"));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--frob"}, "vyrsearch: unrecognized option '--frob'\n"},
      {{"-q"}, "vyrsearch: invalid option -- 'q'\n"},
      {{"-v"}, "vyrsearch: invalid option -- 'v'\n"},
      {{"-r"}, "vyrsearch: invalid option -- 'r'\n"},
      {{"--controls=relax:0"}, "vyrsearch: unrecognized option '--controls=relax:0'\n"},
      {{"-s", "deep"}, "vyrsearch: unknown scope (base, one or sub): deep\n"},
      {{"-b"}, "vyrsearch: option requires an argument -- 'b'\n"},
      {{"--scope"}, "vyrsearch: option '--scope' requires an argument\n"},
  };
  for (const auto& [args, message] : cases) {
    // Names the failing case by its first argument.
    SCOPED_TRACE(args.front());
    auto r = run("vyrsearch", path("dir.vyr"), args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message + "Try 'vyrsearch --help' for more information.\n");
  }
  harness::RunOptions no_url;
  no_url.unset_env.push_back("VYR_URL");
  // Calls run_tool directly, because run would add -H and so a database.
  auto r = harness::run_tool("vyrsearch", {}, no_url);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "vyrsearch: no database given: name one with -H or in VYR_URL\n"
            "Try 'vyrsearch --help' for more information.\n");
  EXPECT_EQ(harness::read_file(path("dir.vyr")), before);
}

TEST_F(Vyrsearch, FilterThatDoesNotParse) {
  populate(path("dir.vyr"), tree);
  // Unbalanced brackets, an unclosed AND, an escape that is not two hex digits, and an unknown
  // operator. Only a nonzero status is required.
  for (const char* filter : {"(cn=b0", "((cn=x)", "(&(cn=x)", "cn=\\zz", "(cn~~x)"}) {
    auto r = run("vyrsearch", path("dir.vyr"), {filter});
    EXPECT_NE(r.status, 0) << filter;
    EXPECT_EQ(r.out, "") << filter;
    EXPECT_TRUE(r.err.starts_with("vyrsearch: ")) << filter << ": " << r.err;
  }
}

TEST_F(Vyrsearch, FullOutput) {
  populate(path("dir.vyr"), tree);
  // Goes through the shell so that standard output can be redirected to /dev/full; the output then
  // fails with ENOSPC.
  auto r = harness::sh(harness::tool_path("vyrsearch") + " -H " + path("dir.vyr").string() +
                       " >/dev/full");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

// vyradd of `ldif` into one database, vyrsearch of it, vyradd of that output
// into a second: both hold what the LDIF holds, and print the same.
void round_trip(const std::filesystem::path& dir, const std::string& ldif) {
  auto first = dir / "first.vyr";
  auto second = dir / "second.vyr";
  auto added = run("vyradd", first, {}, ldif);
  // ASSERT_ here returns only from round_trip.
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  auto expected = parse_ldif(ldif);
  // Checks that vyradd stored what libvyr itself parses from the LDIF before anything is printed.
  ASSERT_EQ(read_directory(first), expected);

  auto printed = run("vyrsearch", first, {});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // No printed line may exceed 76 bytes, so long values such as the 300 'L' one must be folded.
  for (const auto& line : lines_of(printed.out)) EXPECT_LE(line.size(), 76u) << line;
  auto again = run("vyradd", second, {}, printed.out);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // The second vyradd must report the same as the first, for example the same record count.
  EXPECT_EQ(again.out, added.out);
  EXPECT_EQ(read_directory(second), expected);
  // Printing the second database gives identical text, so the output order and encoding depend
  // only on the content.
  EXPECT_EQ(run("vyrsearch", second, {}).out, printed.out);
}

class Rfc2849RoundTrip : public harness::TempDirTest,
                         public ::testing::WithParamInterface<const char*> {};

TEST_P(Rfc2849RoundTrip, SameDirectory) {
  round_trip(dir(), harness::read_file(std::string(SUITE_SOURCE_DIR) + "/tests/vyrtools/rfc2849/" +
                                       GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Vyrsearch, Rfc2849RoundTrip,
                         ::testing::Values("example1-entries.ldif", "example2-folded.ldif",
                                           "example3-base64.ldif", "example4-utf8-langtags.ldif"),
                         [](const auto& example) {
                           std::string name = example.param;
                           // Keeps the text before the first '-': "example1-entries.ldif" becomes
                           // "example1".
                           return name.substr(0, name.find('-'));
                         });

// Values and DNs that LDIF must carry in base64 or with escapes, long
// values that must be folded, attribute options, over a few hundred entries.
TEST_F(Vyrsearch, GeneratedDirectoryRoundTrip) {
  // Three bytes become four digits, with '=' for missing bytes. For "Ma", v = 77<<16 | 97<<8 =
  // 5071104, giving digits 19, 22 and 4, which are 'T', 'W', 'E', and then '=', so "TWE=".
  auto b64 = [](const std::string& raw) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < raw.size(); i += 3) {
      unsigned v = static_cast<unsigned char>(raw[i]) << 16;
      if (i + 1 < raw.size()) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
      if (i + 2 < raw.size()) v |= static_cast<unsigned char>(raw[i + 2]);
      out += digits[v >> 18 & 63];
      out += digits[v >> 12 & 63];
      out += i + 1 < raw.size() ? digits[v >> 6 & 63] : '=';
      out += i + 2 < raw.size() ? digits[v & 63] : '=';
    }
    return out;
  };
  // The NUL value is built with an explicit length of 8, because a literal alone would end at the
  // NUL.
  const std::vector<std::string> awkward = {" leading space",
                                            "trailing space ",
                                            ":colon first",
                                            "<angle first",
                                            "line\nfeed",
                                            "carriage\rreturn",
                                            std::string("nul\0byte", 8),
                                            "caf\xc3\xa9",
                                            "\xff\xfe binary",
                                            std::string(300, 'L')};
  std::string ldif = entry("dc=example,dc=org") + entry("ou=people,dc=example,dc=org");
  // 300 people under two parents gives 302 entries.
  for (int i = 0; i < 300; i++) {
    std::string cn = "User " + std::to_string(i);
    // Multiples of 7 get an escaped comma and multiples of 11 get a multi-valued RDN; 0 and 77
    // take the first branch.
    std::string dn = i % 7 == 0    ? "cn=Smith\\, J. " + std::to_string(i)
                     : i % 11 == 0 ? "cn=a+sn=b" + std::to_string(i)
                                   : "cn=" + cn;
    dn += ",ou=people,dc=example,dc=org";
    // Writing description with "::" in base64 lets every awkward byte reach the database. i % 10
    // cycles through the values, and sn;lang-en carries an attribute option.
    ldif += "dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn;lang-en: S" +
            std::to_string(i) + "\ndescription:: " + b64(awkward[i % awkward.size()]) +
            "\nmail: u" + std::to_string(i) + "@example.org\n\n";
  }
  round_trip(dir(), ldif);
}

// Entries that vyradd accepts in one order and that parents-first output
// would not take back: naming contexts below a missing parent whose
// ancestor came later, and attributes that bear the names of a change
// record's lines, first in their entry.
TEST_F(Vyrsearch, AwkwardDirectoriesRoundTrip) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"ancestor_added_after_a_naming_context",
       entry("cn=x,ou=gone,o=top") + entry("cn=y,cn=x,ou=gone,o=top") + entry("o=top") +
           entry("ou=here,o=top") + entry("o=other")},
      {"deeper_naming_context_added_first",
       entry("cn=a,ou=b,ou=c,o=top") + entry("ou=d,ou=c,o=top") + entry("o=top")},
      {"reserved_names_first",
       "dn: cn=a\nchangetype: add\ncontrol: 1.2.3 true\ncn: a\n\n"
       "dn: cn=b\nchangetype: add\nChangeType: delete\n\n"
       "dn: cn=c\nchangetype: add\ncontrol: x\nchangetype: modify\n\n"},
  };
  for (const auto& [name, ldif] : cases) {
    SCOPED_TRACE(name);
    // Each case gets its own subdirectory, because round_trip always uses first.vyr and
    // second.vyr.
    auto sub = dir() / name;
    std::filesystem::create_directory(sub);
    round_trip(sub, ldif);
  }
}

// The change records of RFC 2849's sixth example are not entries to add.
TEST_F(Vyrsearch, ChangeRecordsAreRefused) {
  auto r =
      run("vyradd", path("dir.vyr"),
          {std::string(SUITE_SOURCE_DIR) + "/tests/vyrtools/rfc2849/example6-change-records.ldif"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "Add failed after processing 0 records\n");
  // Its first record names a photo that is not on this host: the reader
  // stops there and says why.
  EXPECT_TRUE(r.err.starts_with("Failed to parse ldif\n")) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("example6-change-records.ldif: line 12: value of 'jpegphoto': "
                      "/usr/local/directory/photos/fiona.jpg: No such file or "
                      "directory\n"))
      << r.err;
  // Also holds if vyradd created no file at all, since read_directory treats a missing file as
  // empty.
  EXPECT_EQ(read_directory(path("dir.vyr")), Directory{});
}

}  // namespace
