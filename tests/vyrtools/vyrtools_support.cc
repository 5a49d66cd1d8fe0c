/*
 * Gives the tool tests three services that all use one Directory shape, so that results compare by
 * plain equality: running a tool on a database file, writing LDIF into a database through libvyr,
 * and reading a database or LDIF text back through libvyr. Each libvyr call opens its own Handle,
 * whose memory context is freed when the helper returns. Failures show up as gtest expectations or
 * assertions, not as return codes. The remaining helpers build LDIF text and split or match output
 * lines.
 */
#include "vyrtools_support.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "vyr.h"
#include "zell.h"

namespace vyrtest {

namespace {

// A libvyr handle under a context of its own, freed on destruction.
class Handle {
 public:
  // mem_ is declared before vyr_, so it is already set when vyr_init receives it; swapping the
  // fields would pass an unset pointer.
  Handle() : mem_(zell_init("vyrtools test")), vyr_(vyr_init(mem_, nullptr)) {}
  ~Handle() { zell_free(mem_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  vyr_context* get() const { return vyr_; }
  void* mem() const { return mem_; }

 private:
  void* mem_;
  vyr_context* vyr_;
};

std::string lower(std::string s) {
  // The unsigned char parameter keeps bytes above 0x7f from reaching tolower as negative values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void collect(Directory& d, const vyr_message* msg) {
  // operator[] creates the key, so an entry with no attribute values still shows up in the
  // Directory.
  auto& attrs = d[vyr_dn_get_casefold(msg->dn)];
  for (unsigned i = 0; i < msg->num_elements; i++) {
    const vyr_message_element& el = msg->elements[i];
    for (unsigned j = 0; j < el.num_values; j++) {
      // Only the attribute type is lower-cased. The value is copied with its explicit length, so
      // NUL bytes and binary data stay as they are, and the multiset keeps repeated values.
      attrs.insert(
          lower(el.name) + ": " +
          std::string(reinterpret_cast<const char*>(el.values[j].data), el.values[j].length));
    }
  }
}

}  // namespace

harness::Result run(const std::string& tool, const std::filesystem::path& db,
                    const std::vector<std::string>& args, const std::string& input,
                    const harness::RunOptions& extra) {
  // The database comes first with -H and the caller's arguments follow it. VYR_URL is added to the
  // unset list, so the environment never picks the database.
  std::vector<std::string> all{"-H", db.string()};
  all.insert(all.end(), args.begin(), args.end());
  harness::RunOptions opts = extra;
  opts.input = input;
  opts.unset_env.push_back("VYR_URL");
  return harness::run_tool(tool, all, opts);
}

Directory read_directory(const std::filesystem::path& db) {
  Directory d;
  // Returns an empty Directory without connecting, because connecting with flag 0 and not
  // VYR_FLG_CREATE is meant to read, not make, a database.
  if (!std::filesystem::exists(db)) return d;
  Handle h;
  EXPECT_EQ(vyr_connect(h.get(), db.c_str(), 0), 0) << db << ": " << vyr_errstring(h.get());
  vyr_dn* root = vyr_dn_new(h.mem(), h.get(), "");
  vyr_result* res = nullptr;
  // A subtree search from the empty DN returns every entry. A failed search is recorded and gives
  // an empty or partial Directory rather than stopping the test.
  int rc = vyr_search(h.get(), h.mem(), &res, root, VYR_SCOPE_SUBTREE, nullptr, nullptr);
  EXPECT_EQ(rc, 0) << "search of the whole directory: " << vyr_errstring(h.get());
  if (rc != 0) return d;
  for (uint32_t i = 0; i < res->count; i++) collect(d, res->msgs[i]);
  return d;
}

Directory parse_ldif(const std::string& ldif) {
  Directory d;
  Handle h;
  const char* s = ldif.c_str();
  // Reads one record per call and moves s forward; the loop ends when no record is left or a
  // record fails to parse.
  while (vyr_ldif* rec = vyr_ldif_read_string(h.get(), &s)) {
    EXPECT_EQ(vyr_msg_normalize(h.get(), rec, rec->msg, &rec->msg), 0);
    collect(d, rec->msg);
    vyr_ldif_read_free(h.get(), rec);
  }
  // If s is not at the terminating NUL, parsing stopped at a bad record, and the entries read
  // before it are still returned.
  EXPECT_EQ(*s, '\0') << "LDIF stopped short: " << vyr_errstring(h.get());
  return d;
}

void populate(const std::filesystem::path& db, const std::string& ldif) {
  Handle h;
  // In a void helper, ASSERT_ returns only from populate and not from the test that called it.
  ASSERT_EQ(vyr_connect(h.get(), db.c_str(), VYR_FLG_CREATE), 0) << vyr_errstring(h.get());
  // All entries go in one transaction, and the commit comes only after every add has succeeded.
  ASSERT_EQ(vyr_transaction_start(h.get()), 0);
  const char* s = ldif.c_str();
  while (vyr_ldif* rec = vyr_ldif_read_string(h.get(), &s)) {
    ASSERT_EQ(vyr_msg_normalize(h.get(), rec, rec->msg, &rec->msg), 0);
    ASSERT_EQ(vyr_add(h.get(), rec->msg), 0)
        << vyr_dn_get_linearized(rec->msg->dn) << ": " << vyr_errstring(h.get());
    vyr_ldif_read_free(h.get(), rec);
  }
  ASSERT_EQ(*s, '\0') << "LDIF stopped short: " << vyr_errstring(h.get());
  ASSERT_EQ(vyr_transaction_commit(h.get()), 0) << vyr_errstring(h.get());
}

std::string norm(const std::string& dn) {
  Handle h;
  vyr_dn* parsed = vyr_dn_new(h.mem(), h.get(), dn.c_str());
  EXPECT_NE(parsed, nullptr) << dn;
  // A DN that does not parse is recorded as a failure and yields "", which matches no real key.
  return parsed != nullptr ? vyr_dn_get_casefold(parsed) : "";
}

std::set<std::string> dns(const Directory& d) {
  std::set<std::string> out;
  for (const auto& [dn, attrs] : d) out.insert(dn);
  return out;
}

std::string entry(const std::string& dn,
                  std::initializer_list<std::pair<std::string, std::string>> attrs) {
  std::string out = "dn: " + dn + "\nobjectClass: top\n";
  for (const auto& [type, value] : attrs) out += type + ": " + value + "\n";
  return out + "\n";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void expect_lines(const std::string& actual, const std::vector<std::string>& expected,
                  const std::string& what) {
  auto lines = lines_of(actual);
  // The line count is asserted first, so the loop below never indexes past expected.
  ASSERT_EQ(lines.size(), expected.size()) << what << ":\n" << actual;
  for (size_t i = 0; i < lines.size(); i++)
    EXPECT_EQ(fnmatch(expected[i].c_str(), lines[i].c_str(), 0), 0)
        << what << " line " << i + 1 << ": \"" << lines[i] << "\" against \"" << expected[i]
        << "\"";
}

std::string strerror_of(int code) { return vyr_strerror(code); }

std::string tree_ldif(int width, int depth) {
  // Worked example: width 2, depth 2 gives the base plus cn=b0, cn=b0a, cn=b0ab and cn=b1, cn=b1a,
  // cn=b1ab, so depth + 1 entries per chain and 7 in all.
  std::string out = entry("ou=tree,o=test");
  for (int w = 0; w < width; w++) {
    // "a", "ab", "abc"...: every child's name is a prefix of its own
    // child's, so a string sort would mix the levels.
    std::string parent = "ou=tree,o=test";
    std::string name = "b";  // appended: GCC 12 at -O3 misreads "b" + to_string
    name += std::to_string(w);
    for (int d = 0; d <= depth; d++) {
      // The parent is always added before its child, which populate needs.
      std::string dn = "cn=" + name + "," + parent;
      out += entry(dn, {{"cn", name}});
      parent = dn;
      name += static_cast<char>('a' + d % 26);
    }
  }
  return out;
}

}  // namespace vyrtest
