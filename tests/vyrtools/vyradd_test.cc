// vyradd as an administrator runs it: LDIF files and standard input into
// database files, with the database read back through libvyr after every
// run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "kiv.h"
#include "vyrtools_support.h"

namespace {

using namespace vyrtest;

const std::string three = entry("o=one") + entry("ou=a,o=one") + entry("ou=b,o=one");
const std::string two = entry("o=two") + entry("ou=c,o=two");
// An attribute with the same value twice does not normalise.
const std::string twice = entry("o=twice", {{"description", "x"}, {"description", "x"}});
const std::string modify =
    "dn: ou=a,o=one\nchangetype: modify\nreplace: description\ndescription: new\n-\n\n";
const std::string malformed = "dn: o=bad\nthis line has no colon\n\n";

std::string canon(int code) { return "ERR: Message canonicalize failed - " + strerror_of(code); }
std::string add_err(int code, const std::string& dn) {
  return "ERR: " + strerror_of(code) + " : \"*\" on DN " + dn + " at block before line *";
}

struct AddCase {
  const char* name;
  std::string initial;               // LDIF already in the database
  std::vector<std::string> files;    // contents; "<missing>" names no file, "<dir>" a directory
  std::vector<std::string> options;  // before the file names
  std::string input;                 // standard input, when no file is given
  std::vector<std::string> out;
  std::vector<std::string> err;
  int status;
  std::set<std::string> after;  // DNs in the database after the run
};
void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class VyraddCases : public harness::TempDirTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(VyraddCases, OutputStatusAndDatabase) {
  const AddCase& c = GetParam();
  auto db = path("dir.vyr");
  if (!c.initial.empty()) populate(db, c.initial);
  std::vector<std::string> args = c.options;
  for (size_t i = 0; i < c.files.size(); i++) {
    auto file = path("in" + std::to_string(i) + ".ldif");
    if (c.files[i] == "<dir>")
      std::filesystem::create_directory(file);
    else if (c.files[i] != "<missing>")
      harness::write_file(file, c.files[i]);
    args.push_back(file.string());
  }
  auto r = run("vyradd", db, args, c.input);
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  std::vector<std::string> err = c.err;
  for (auto& line : err)
    if (line.starts_with("<missing>")) line = path("in1.ldif").string() + line.substr(9);
  expect_lines(r.out, c.out, "standard output");
  expect_lines(r.err, err, "standard error");
  std::set<std::string> want;
  for (const auto& dn : c.after) want.insert(norm(dn));
  EXPECT_EQ(dns(read_directory(db)), want);
}

const std::set<std::string> one_dns{"o=one", "ou=a,o=one", "ou=b,o=one"};
const std::set<std::string> two_dns{"o=two", "ou=c,o=two"};
std::set<std::string> both() {
  auto all = one_dns;
  all.insert(two_dns.begin(), two_dns.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Vyradd, VyraddCases,
    ::testing::Values(
        AddCase{"empty_input", "", {}, {}, "", {"Added 0 records successfully"}, {}, 0, {}},
        AddCase{
            "standard_input", "", {}, {}, three, {"Added 3 records successfully"}, {}, 0, one_dns},
        AddCase{"second_file_fails_at_its_first_add",
                "",
                {three, entry("ou=a,o=one") + entry("ou=z,o=one")},
                {},
                "",
                {"Added 3 records successfully"},
                {add_err(68, "ou=a,o=one")},
                0,
                one_dns},
        AddCase{"only_record_fails",
                entry("o=one"),
                {entry("o=one")},
                {},
                "",
                {"Add failed after processing 0 records"},
                {add_err(68, "o=one")},
                68,
                {"o=one"}},
        AddCase{"parent_missing_under_a_naming_context",
                entry("o=one"),
                {entry("cn=x,ou=gone,o=one")},
                {},
                "",
                {"Add failed after processing 0 records"},
                {add_err(32, "cn=x,ou=gone,o=one")},
                32,
                {"o=one"}},
        AddCase{"first_fails_second_empty_only_the_last_counts",
                entry("o=one"),
                {entry("o=one"), ""},
                {},
                "",
                {"Added 0 records successfully"},
                {add_err(68, "o=one")},
                0,
                {"o=one"}},
        AddCase{"modify_record_in_the_middle",
                "",
                {entry("o=one") + modify + entry("ou=b,o=one")},
                {},
                "",
                {"Add failed after processing 0 records"},
                {"Only CHANGETYPE_ADD records allowed", "Failed to parse ldif"},
                1,
                {}},
        // At the end of the stream the refused record fails the stream just
        // the same: nothing of it is kept, nothing reported as added.
        AddCase{"modify_record_at_the_end",
                "",
                {entry("o=one") + entry("ou=a,o=one") + modify},
                {},
                "",
                {"Add failed after processing 0 records"},
                {"Only CHANGETYPE_ADD records allowed", "Failed to parse ldif"},
                1,
                {}},
        AddCase{"modify_file_between_good_files",
                "",
                {three, entry("o=x") + modify + entry("o=y"), two},
                {},
                "",
                {"Added 5 records successfully"},
                {"Only CHANGETYPE_ADD records allowed", "Failed to parse ldif"},
                0,
                both()},
        AddCase{"normalisation_failure_among_good_records",
                "",
                {entry("o=one") + twice + entry("ou=a,o=one") + twice},
                {},
                "",
                {"Add failed after processing 0 records"},
                {canon(20), canon(20)},
                20,
                {}},
        AddCase{"normalisation_failure_after_a_good_file",
                "",
                {two, entry("o=one") + twice + entry("ou=a,o=one")},
                {},
                "",
                {"Added 2 records successfully"},
                {canon(20)},
                0,
                two_dns},
        AddCase{"input_that_does_not_parse",
                "",
                {entry("o=one") + malformed + entry("ou=a,o=one")},
                {},
                "",
                {"Add failed after processing 0 records"},
                {"Failed to parse ldif", "*/in0.ldif: line 5: no ':' after the attribute"},
                1,
                {}},
        // The reader has reached the end of the file when it finds these
        // last records bad: the file still fails, and is not kept.
        AddCase{"last_record_does_not_parse",
                "",
                {entry("o=one") + "dn: o=bad\nthis line has no colon"},
                {},
                "",
                {"Add failed after processing 0 records"},
                {"Failed to parse ldif", "*/in0.ldif: line 5: no ':' after the attribute"},
                1,
                {}},
        // The case: a space after the last line feed is a
        // continuation line cut off, not the end of the last record.
        AddCase{"continuation_line_at_the_end",
                "",
                {entry("o=one") + "dn: o=two\no: two\n "},
                {},
                "",
                {"Add failed after processing 0 records"},
                {"Failed to parse ldif",
                 "*/in0.ldif: line 6: the input ends inside a continuation line"},
                1,
                {}},
        AddCase{"last_value_bad_base64",
                "",
                {entry("o=one") + "dn: o=bad\ndescription:: !!notbase64\n"},
                {},
                "",
                {"Add failed after processing 0 records"},
                {"Failed to parse ldif", "*/in0.ldif: line 5: bad base64 value of 'description'"},
                1,
                {}},
        AddCase{"a_directory_given_as_a_file",
                "",
                {"<dir>"},
                {},
                "",
                {"Add failed after processing 0 records"},
                {"Failed to parse ldif", "*/in0.ldif: cannot read: Is a directory"},
                1,
                {}},
        AddCase{"value_from_a_missing_file",
                "",
                {"dn: o=one\nobjectClass: top\ndescription:< file:///nonexistent\n"},
                {},
                "",
                {"Add failed after processing 0 records"},
                {"Failed to parse ldif",
                 "*/in0.ldif: line 3: value of 'description': /nonexistent: No such file or "
                 "directory"},
                1,
                {}},
        AddCase{"standard_input_that_does_not_parse",
                "",
                {},
                {},
                entry("o=one") + malformed,
                {"Add failed after processing 0 records"},
                {"Failed to parse ldif", "(standard input): line 5: no ':' after the attribute"},
                1,
                {}},
        // A line that starts with a carriage return after a record's blank
        // line is not passed over.
        AddCase{
            "carriage_return_after_a_blank_line",
            "",
            {entry("o=one") + "\rdn: o=two\nobjectClass: top\n"},
            {},
            "",
            {"Add failed after processing 0 records"},
            {"Failed to parse ldif", "*/in0.ldif: line 4: a line starts with a carriage return"},
            1,
            {}},
        AddCase{"missing_file_in_the_middle",
                entry("o=before"),
                {three, "<missing>", two},
                {},
                "",
                {},
                {"<missing>: No such file or directory"},
                1,
                {"o=before"}},
        AddCase{"controls_that_do_not_parse",
                "",
                {three, two},
                {"--controls", "no-such-control"},
                "",
                {"parsing controls failed: *", "parsing controls failed: *",
                 "Add failed after processing 0 records"},
                {},
                1,
                {}},
        AddCase{"unknown_critical_control",
                "",
                {three},
                {"--controls", "1.2.3.4.5:1"},
                "",
                {"Add failed after processing 0 records"},
                {add_err(12, "o=one")},
                12,
                {}},
        AddCase{"unknown_control_not_critical",
                "",
                {three},
                {"--controls", "1.2.3.4.5:0"},
                "",
                {"Added 3 records successfully"},
                {},
                0,
                one_dns},
        AddCase{"verbose",
                "",
                {three, two},
                {"-v"},
                "",
                {"Added o=one", "Added ou=a,o=one", "Added ou=b,o=one", "Added o=two",
                 "Added ou=c,o=two", "Added 5 records successfully"},
                {},
                0,
                both()}),
    CaseName());

using Vyradd = harness::TempDirTest;

// The counter names the line after the failing block: past the block's last
// line, and not past the empty line that ends it.
TEST_F(Vyradd, AddFailureNamesTheLineAfterItsBlock) {
  auto db = path("dir.vyr");
  populate(db, entry("o=one"));
  // Lines 1-2 and the empty line 3; then the failing block at lines 4-6
  // and its empty line 7; a last block at 8-9.
  harness::write_file(
      path("in.ldif"),
      entry("ou=a,o=one") + entry("o=one", {{"description", "again"}}) + entry("ou=b,o=one"));
  auto r = run("vyradd", db, {path("in.ldif").string()});
  EXPECT_EQ(r.status, 68);
  auto at = r.err.rfind("before line ");
  ASSERT_NE(at, std::string::npos) << r.err;
  int line = std::stoi(r.err.substr(at + 12));
  EXPECT_GE(line, 7) << r.err;
  EXPECT_LE(line, 8) << r.err;
  EXPECT_EQ(dns(read_directory(db)), std::set<std::string>{norm("o=one")});
}

TEST_F(Vyradd, AddedEntriesHoldTheirAttributes) {
  auto db = path("dir.vyr");
  std::string ldif = entry("o=one", {{"description", "first"}, {"Description", "second"}}) +
                     entry("cn=Some One,o=one", {{"cn", "Some One"}, {"mail", "one@example.org"}});
  auto r = run("vyradd", db, {}, ldif);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_directory(db), parse_ldif(ldif));
}

TEST_F(Vyradd, UsageAndHelp) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--no-such-option"}, std::vector<std::string>{"-h"}}) {
    auto r = run("vyradd", path("dir.vyr"), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.out.starts_with("Usage: vyradd <options> <ldif...>\n"
                          "Adds records to a vyr, reading ldif the specified list of "
                          "files\n\n"))
        << r.out;
    EXPECT_GT(r.out.size(), 100u) << "the options' help follows";
  }
}

TEST_F(Vyradd, NoDatabaseNamed) {
  harness::RunOptions opts;
  opts.unset_env.push_back("VYR_URL");
  auto r = harness::run_tool("vyradd", {}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err, "");
  EXPECT_EQ(r.out, "");
}

TEST_F(Vyradd, DatabaseNamedByTheEnvironment) {
  harness::RunOptions opts;
  opts.env["VYR_URL"] = path("env.vyr").string();
  opts.input = entry("o=env");
  auto r = harness::run_tool("vyradd", {}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(dns(read_directory(path("env.vyr"))), std::set<std::string>{norm("o=env")});
}

// A writer killed in the middle of its run leaves the database as it was;
// a reader beside it meanwhile sees the committed state and does not wait.
TEST_F(Vyradd, KilledWriterLeavesTheDatabaseAsItWas) {
  auto db = path("dir.vyr");
  populate(db, entry("o=before"));
  auto fifo = path("in.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  harness::Background writer(harness::tool_path("vyradd"), {"-H", db.string(), fifo.string()});
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string ldif = entry("o=during");
  for (int i = 0; i < 500; i++) ldif += entry("cn=e" + std::to_string(i) + ",o=during");
  ASSERT_EQ(write(fd, ldif.data(), ldif.size()), static_cast<ssize_t>(ldif.size()));
  // The writer has the records but not the end of its input: its
  // transaction stays open while the reader looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  harness::RunOptions quick;
  quick.timeout_seconds = 20;
  auto reader = run("vyrsearch", db, {}, "", quick);
  EXPECT_TRUE(reader.exited()) << "the reader was killed after waiting";
  EXPECT_EQ(reader.status, 0) << reader.err;
  EXPECT_NE(reader.out.find("dn: o=before\n"), std::string::npos) << reader.out;
  EXPECT_EQ(reader.out.find("o=during"), std::string::npos) << reader.out;

  writer.signal(SIGKILL);
  auto w = writer.wait();
  close(fd);
  EXPECT_EQ(w.signal, SIGKILL);
  EXPECT_EQ(dns(read_directory(db)), std::set<std::string>{norm("o=before")});

  // The database takes the next run as usual.
  auto again = run("vyradd", db, {}, entry("o=after"));
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(dns(read_directory(db)), (std::set<std::string>{norm("o=before"), norm("o=after")}));
}

// A FIFO, a device or a directory named as the database: said so, instead
// of libkiv's "Invalid argument"; nothing read from them or written to them.
TEST_F(Vyradd, DatabaseThatIsNotAFile) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(path("dir"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {path("fifo").string(), "a FIFO"},
      {"/dev/null", "a character device"},
      {path("dir").string(), "a directory"}};
  for (const auto& [db, what] : cases) {
    harness::RunOptions quick;
    quick.timeout_seconds = 20;
    auto r = run("vyradd", db, {}, entry("o=one"), quick);
    EXPECT_TRUE(r.exited()) << db;
    EXPECT_EQ(r.status, 1) << db;
    EXPECT_NE(r.err.find("'" + db + "' is " + what + ", not a database file"), std::string::npos)
        << r.err;
  }
}

int copy_record(KIV*, Datum key, Datum value, void* into) {
  return kiv_store(static_cast<KIV*>(into), key, value, KIV_REPLACE) == 0 ? 0 : 1;
}

// Two tools opening a new database at once: the one that found it empty
// must look again once it holds the writer lock, and keep what the other
// committed meanwhile. Here the other is this test, which holds libkiv's
// writer lock on the new file while vyradd starts, then commits a whole
// directory (copied from one made through libvyr) before letting it go.
TEST_F(Vyradd, NewDatabaseSetUpByAnotherProcessMeanwhile) {
  auto model = path("model.vyr");
  populate(model, entry("o=first") + entry("ou=a,o=first"));
  auto db = path("dir.vyr");
  KIV* kiv = kiv_open(db.c_str(), 0, KIV_DEFAULT, O_RDWR | O_CREAT, 0666);
  ASSERT_NE(kiv, nullptr);
  ASSERT_EQ(kiv_transaction_start(kiv), 0);
  harness::write_file(path("in.ldif"), entry("o=second") + entry("ou=b,o=second"));
  harness::Background adder(harness::tool_path("vyradd"),
                            {"-H", db.string(), path("in.ldif").string()});
  // vyradd has found no directory in the file and waits for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  KIV* from = kiv_open(model.c_str(), 0, KIV_DEFAULT, O_RDONLY, 0);
  ASSERT_NE(from, nullptr);
  EXPECT_GT(kiv_traverse(from, copy_record, kiv), 0);
  kiv_close(from);
  ASSERT_EQ(kiv_transaction_commit(kiv), 0);
  kiv_close(kiv);

  auto r = adder.wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(dns(read_directory(db)),
            (std::set<std::string>{norm("o=first"), norm("ou=a,o=first"), norm("o=second"),
                                   norm("ou=b,o=second")}));
  // Each entry keeps an id of its own: a base search finds the entry asked for.
  auto base = run("vyrsearch", db, {"-s", "base", "-b", "ou=b,o=second"});
  EXPECT_EQ(base.status, 0) << base.err;
  EXPECT_NE(base.out.find("dn: ou=b,o=second\n"), std::string::npos) << base.out;
}

// The same race without help: two loads and a search started together on
// a new path; both loads are kept whole.
TEST_F(Vyradd, ConcurrentLoadsIntoANewDatabase) {
  std::set<std::string> want;
  std::vector<std::string> files;
  for (int t = 0; t < 2; t++) {
    std::string top = "dc=t" + std::to_string(t);
    std::string ldif = entry(top);
    want.insert(norm(top));
    for (int i = 0; i < 100; i++) {
      std::string dn = "cn=u" + std::to_string(i) + "," + top;
      ldif += entry(dn);
      want.insert(norm(dn));
    }
    files.push_back(path(top + ".ldif").string());
    harness::write_file(files.back(), ldif);
  }
  for (int trial = 0; trial < 5; trial++) {
    auto db = path("race" + std::to_string(trial) + ".vyr").string();
    harness::Background search(harness::tool_path("vyrsearch"), {"-H", db});
    harness::Background first(harness::tool_path("vyradd"), {"-H", db, files[0]});
    harness::Background second(harness::tool_path("vyradd"), {"-H", db, files[1]});
    for (auto* tool : {&first, &second}) {
      auto r = tool->wait();
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    search.wait();
    EXPECT_EQ(dns(read_directory(db)), want) << "trial " << trial;
  }
}

// A disk that fills up in the middle of a run: a clear message, a failure
// status, and the database as it was. The entries (about 12 MB) do not fit
// in the 10 MB tmpfs. Needs root to mount a small tmpfs in a mount namespace
// of its own.
TEST_F(Vyradd, FullDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  std::string big = entry("o=big");
  std::string filler(900, 'x');
  for (int i = 0; i < 12000; i++)
    big += entry("cn=e" + std::to_string(i) + ",o=big", {{"description", filler}});
  harness::write_file(path("small.ldif"), entry("o=small") + entry("ou=a,o=small"));
  harness::write_file(path("big.ldif"), big);
  auto mnt = path("mnt");
  std::filesystem::create_directory(mnt);
  std::string bin = harness::tool_path("vyradd");
  bin = bin.substr(0, bin.rfind('/'));
  auto r = harness::sh(
      "unshare -m sh -c '"
      "mount -t tmpfs -o size=10m tmpfs " +
      mnt.string() +
      " || exit 99; "
      "export VYR_URL=" +
      mnt.string() + "/dir.vyr; " + bin + "/vyradd " + path("small.ldif").string() +
      " || exit 98; " + bin + "/vyradd " + path("big.ldif").string() + "; echo status $?; " + bin +
      "/vyrsearch'");
  if (r.status == 99) GTEST_SKIP() << "cannot mount a tmpfs here: " << r.err;
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Added 12001 records successfully"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("status 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dn: ou=a,o=small\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("o=big"), std::string::npos) << r.out;
}

}  // namespace
