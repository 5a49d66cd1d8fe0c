// LDIF reading and writing: the examples of RFC 2849 (typed from the RFC),
// malformed input with the line it is reported at, file:// values, and the
// writer's round trip.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "vyrtest.h"

namespace {

using vyrtest::values;

// Deleter for the File alias, so each opened stream is closed when its File leaves scope,
// including when an ASSERT returns from the test early. A null File never reaches it, because
// unique_ptr skips the deleter for null.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Fixture for the LDIF tests: it holds a vyr context made on top_, and the files it writes live
// under the base fixture's temporary directory, reached through path().
class Ldif : public harness::TempDirTest {
 protected:
  void SetUp() override {
    // The base SetUp runs before the context is made on top_.
    harness::TempDirTest::SetUp();
    // A null second argument is what every test here passes; the context is the one read_all and
    // the tests pass to the reader and writer.
    vyr_ = vyr_init(top_.get(), nullptr);
  }
  // Every record of the text read through a stream, with the line counter
  // after each; the reader's end is checked to be the stream's end.
  std::vector<vyr_ldif*> read_all(const std::string& text, std::vector<uint64_t>* lines = nullptr) {
    // The text goes through a real file on disk and not a memory buffer, so feof below reflects
    // the stream the reader actually consumed.
    harness::write_file(path("in.ldif"), text);
    File f(std::fopen(path("in.ldif").c_str(), "r"));
    // The line counter starts at 0, and the reader leaves in it the number of the last physical
    // line it consumed.
    struct vyr_ldif_read_file_state state {
      f.get(), 0
    };
    std::vector<vyr_ldif*> out;
    // A null return means either the clean end or an error; the two are told apart only after the
    // loop, by the error string and by feof. Records stay owned by the context and are not freed
    // here.
    while (vyr_ldif* l = vyr_ldif_read_file_state(vyr_, &state)) {
      out.push_back(l);
      if (lines) lines->push_back(state.line_no);
    }
    // An empty error string marks the null as a clean end. If a record failed, the message would
    // begin with "line N:".
    EXPECT_STREQ(vyr_errstring(vyr_), "");
    // If the reader stopped before the end of the stream, this would fail even with no error set.
    EXPECT_TRUE(std::feof(f.get()));
    return out;
  }

  vyrtest::Context top_;
  vyr_context* vyr_ = nullptr;
};

const char kExample1[] =
    "version: 1\n"
    "dn: cn=Barbara Jensen, ou=Product Development, dc=airius, dc=com\n"
    "objectclass: top\n"
    "objectclass: person\n"
    "objectclass: organizationalPerson\n"
    "cn: Barbara Jensen\n"
    "cn: Barbara J Jensen\n"
    "cn: Babs Jensen\n"
    "sn: Jensen\n"
    "uid: bjensen\n"
    "telephonenumber: +1 408 555 1212\n"
    "description: A big sailing fan.\n"
    "\n"
    "dn: cn=Bjorn Jensen, ou=Accounting, dc=airius, dc=com\n"
    "objectclass: top\n"
    "objectclass: person\n"
    "objectclass: organizationalPerson\n"
    "cn: Bjorn Jensen\n"
    "sn: Jensen\n"
    "telephonenumber: +1 408 555 1212\n";

TEST_F(Ldif, Example1TwoEntriesAndTheLineCounter) {
  std::vector<uint64_t> lines;
  auto recs = read_all(kExample1, &lines);
  ASSERT_EQ(recs.size(), 2u);
  // Worked from kExample1: the first record consumes its trailing blank line, so the counter reads
  // 13. The second ends at the last line, 20.
  EXPECT_EQ(lines, (std::vector<uint64_t>{13, 20}));
  // An entry with no changetype line reads as NONE, not ADD, which is why the fuzz target treats
  // both alike with <= ADD.
  EXPECT_EQ(recs[0]->changetype, VYR_CHANGETYPE_NONE);
  // The linearized form drops the space after each comma of the input DN.
  EXPECT_STREQ(vyr_dn_get_linearized(recs[0]->msg->dn),
               "cn=Barbara Jensen,ou=Product Development,dc=airius,dc=com");
  // Three cn lines give one attribute with three values, kept in input order.
  EXPECT_EQ(values(recs[0]->msg, "cn"),
            (std::vector<std::string>{"Barbara Jensen", "Barbara J Jensen", "Babs Jensen"}));
  // The lookup name differs in case from the input's telephonenumber, so this passes only if
  // values finds the attribute regardless of that case difference.
  EXPECT_EQ(values(recs[1]->msg, "telephoneNumber"), (std::vector<std::string>{"+1 408 555 1212"}));
}

TEST_F(Ldif, Example2FoldedLines) {
  auto recs = read_all(
      "version: 1\n"
      "dn:cn=Barbara Jensen, ou=Product Development, dc=airius, dc=com\n"
      "objectclass:top\n"
      "objectclass:person\n"
      "objectclass:organizationalPerson\n"
      "cn:Barbara Jensen\n"
      "cn:Barbara J Jensen\n"
      "cn:Babs Jensen\n"
      "sn:Jensen\n"
      "uid:bjensen\n"
      "telephonenumber:+1 408 555 1212\n"
      "description:Babs is a big sailing fan, and travels extensively in sea\n"
      " rch of perfect sailing conditions.\n"
      "title:Product Manager, Rod and Reel Division\n");
  // The folded description must not split the entry or add a record.
  ASSERT_EQ(recs.size(), 1u);
  // Folding rule, worked: the continuation line " rch of ..." loses its single leading space and
  // joins "…in sea", giving "search" with no space at the join.
  EXPECT_EQ(values(recs[0]->msg, "description"),
            (std::vector<std::string>{"Babs is a big sailing fan, and travels extensively in "
                                      "search of perfect sailing conditions."}));
  // The line after a folded value starts a new attribute, not another continuation.
  EXPECT_EQ(values(recs[0]->msg, "title").size(), 1u);
}

TEST_F(Ldif, Example3Base64Value) {
  auto recs = read_all(
      "version: 1\n"
      "dn: cn=Gern Jensen, ou=Product Testing, dc=airius, dc=com\n"
      "objectclass: top\n"
      "cn: Gern Jensen\n"
      "description:: V2hhdCBhIGNhcmVmdWwgcmVhZGVyIHlvdSBhcmUhICBUaGlzIHZhbHVl\n"
      " IGlzIGJhc2UtNjQtZW5jb2RlZCBiZWNhdXNlIGl0IGhhcyBhIGNvbnRyb2wgY2hhcmFjdG\n"
      " VyIGluIGl0IChhIENSKS4NICBCeSB0aGUgd2F5LCB5b3Ugc2hvdWxkIHJlYWxseSBnZXQg\n"
      " b3V0IG1vcmUu\n");
  ASSERT_EQ(recs.size(), 1u);
  // The base64 value spans four folded lines, which are joined before decoding. The decoded text
  // keeps its carriage return as the byte \r.
  EXPECT_EQ(values(recs[0]->msg, "description"),
            (std::vector<std::string>{"What a careful reader you are!  This value is base-64-"
                                      "encoded because it has a control character in it (a "
                                      "CR).\r  By the way, you should really get out more."}));
}

TEST_F(Ldif, Example4Utf8AndOptions) {
  // Lines starting with # are comments even between attribute lines, and ";lang-ja" or
  // ";lang-ja;phonetic" options stay part of the attribute name.
  auto recs = read_all(
      "version: 1\n"
      "dn:: b3U95Za25qWt6YOoLG89QWlyaXVz\n"
      "# dn:: ou=<JapaneseOU>,o=Airius\n"
      "objectclass: top\n"
      "objectclass: organizationalUnit\n"
      "ou:: 5Za25qWt6YOo\n"
      "# ou:: <JapaneseOU>\n"
      "ou;lang-ja:: 5Za25qWt6YOo\n"
      "# ou;lang-ja:: <JapaneseOU>\n"
      "ou;lang-ja;phonetic:: 44GI44GE44GO44KH44GG44G2\n"
      "# ou;lang-ja:: <JapaneseOU_in_phonetic_representation>\n"
      "ou;lang-en: Sales\n"
      "description: Japanese office\n"
      "\n"
      "dn:: dWlkPXJvZ2FzYXdhcmEsb3U95Za25qWt6YOoLG89QWlyaXVz\n"
      "# dn:: uid=<uid>,ou=<JapaneseOU>,o=Airius\n"
      "userpassword: {SHA}O3HSv1MusyL4kTjP+HKI5uxuNoM=\n"
      "objectclass: top\n"
      "uid: rogasawara\n"
      "givenname;lang-ja:: 44Ot44OJ44OL44O8\n"
      "# givenname;lang-ja:: <JapaneseGivenname>\n"
      "# givenname;lang-ja;phonetic::\n"
      "# <JapaneseGivenname_in_phonetic_representation_kana>\n"
      "title;lang-en: Sales, Director\n");
  ASSERT_EQ(recs.size(), 2u);
  // A base64 dn is decoded to UTF-8 bytes before it is parsed as a DN.
  EXPECT_STREQ(vyr_dn_get_linearized(recs[0]->msg->dn),
               "ou=\xE5\x96\xB6\xE6\xA5\xAD\xE9\x83\xA8,o=Airius");
  // Options make a separate attribute: "ou" and "ou;lang-ja" are looked up as different names.
  EXPECT_EQ(values(recs[0]->msg, "ou;lang-ja"),
            (std::vector<std::string>{"\xE5\x96\xB6\xE6\xA5\xAD\xE9\x83\xA8"}));
  EXPECT_EQ(values(recs[0]->msg, "ou;lang-en"), (std::vector<std::string>{"Sales"}));
  // A single-colon value is taken literally, including its braces, '+' and '='.
  EXPECT_EQ(values(recs[1]->msg, "userpassword"),
            (std::vector<std::string>{"{SHA}O3HSv1MusyL4kTjP+HKI5uxuNoM="}));
  // The second decoded DN has three components.
  EXPECT_EQ(vyr_dn_get_comp_num(recs[1]->msg->dn), 3);
}

TEST_F(Ldif, Example5ValueFromAFileUrl) {
  // The length 15 is given so the embedded NUL bytes stay in the string; a char* constructor would
  // stop at the first one.
  std::string photo("\xFF\xD8\xFF\xE0\0JFIF\0binary", 15);
  harness::write_file(path("hjensen.jpg"), photo);
  auto recs = read_all(
      "version: 1\n"
      "dn: cn=Horatio Jensen, ou=Product Testing, dc=airius, dc=com\n"
      "objectclass: top\n"
      "cn: Horatio Jensen\n"
      "cn: Horatio N Jensen\n"
      "jpegphoto:< file://" +
      path("hjensen.jpg").string() + "\n");
  ASSERT_EQ(recs.size(), 1u);
  // The value must match byte for byte, NULs included, so the reader may not treat file contents
  // as a C string.
  EXPECT_EQ(values(recs[0]->msg, "jpegphoto"), (std::vector<std::string>{photo}));
}

TEST_F(Ldif, Example6And7ChangeRecords) {
  // Only the first record uses this file; the others carry no URL.
  harness::write_file(path("fiona.jpg"), "JPEG");
  std::vector<uint64_t> lines;
  auto recs = read_all(
      "version: 1\n"
      "# Add a new entry\n"
      "dn: cn=Fiona Jensen, ou=Marketing, dc=airius, dc=com\n"
      "changetype: add\n"
      "objectclass: top\n"
      "cn: Fiona Jensen\n"
      "jpegphoto:< file://" +
          path("fiona.jpg").string() +
          "\n"
          "\n"
          "# Delete an existing entry\n"
          "dn: cn=Robert Jensen, ou=Marketing, dc=airius, dc=com\n"
          "changetype: delete\n"
          "\n"
          "# Modify an entry's relative distinguished name\n"
          "dn: cn=Paul Jensen, ou=Product Development, dc=airius, dc=com\n"
          "changetype: modrdn\n"
          "newrdn: cn=Paula Jensen\n"
          "deleteoldrdn: 1\n"
          "\n"
          "dn: ou=PD Accountants, ou=Product Development, dc=airius, dc=com\n"
          "changetype: modrdn\n"
          "newrdn: ou=Product Development Accountants\n"
          "deleteoldrdn: 0\n"
          "newsuperior: ou=Accounting, dc=airius, dc=com\n"
          "\n"
          "dn: cn=Paula Jensen, ou=Product Development, dc=airius, dc=com\n"
          "changetype: modify\n"
          "add: postaladdress\n"
          "postaladdress: 123 Anystreet $ Sunnyvale, CA $ 94086\n"
          "-\n"
          "delete: description\n"
          "-\n"
          "replace: telephonenumber\n"
          "telephonenumber: +1 408 555 1234\n"
          "telephonenumber: +1 408 555 5678\n"
          "-\n"
          "delete: facsimiletelephonenumber\n"
          "facsimiletelephonenumber: +1 408 555 9876\n"
          "-\n"
          "\n"
          "# Delete an entry. The operation will attach the LDAPv3\n"
          "# Tree Delete Control defined in [9].\n"
          "dn: ou=Product Development, dc=airius, dc=com\n"
          "control: 1.2.840.113556.1.4.805 true\n"
          "changetype: delete\n",
      &lines);
  ASSERT_EQ(recs.size(), 6u);
  std::vector<uint32_t> types;
  for (auto* r : recs) types.push_back(r->changetype);
  // The control line comes before changetype in the last record, and the record still reads as
  // DELETE.
  EXPECT_EQ(types, (std::vector<uint32_t>{VYR_CHANGETYPE_ADD, VYR_CHANGETYPE_DELETE,
                                          VYR_CHANGETYPE_MODRDN, VYR_CHANGETYPE_MODRDN,
                                          VYR_CHANGETYPE_MODIFY, VYR_CHANGETYPE_DELETE}));
  // Comments after a record are consumed with it.
  EXPECT_EQ(lines, (std::vector<uint64_t>{9, 13, 18, 24, 41, 44}));
  EXPECT_EQ(values(recs[0]->msg, "jpegphoto"), (std::vector<std::string>{"JPEG"}));
  // A delete record carries only its DN, no elements.
  EXPECT_EQ(recs[1]->msg->num_elements, 0u);
  // modrdn fields are stored as attributes of the message, with newsuperior kept verbatim, spaces
  // included.
  EXPECT_EQ(values(recs[3]->msg, "newsuperior"),
            (std::vector<std::string>{"ou=Accounting, dc=airius, dc=com"}));
  // deleteoldrdn stays the text "0", not a parsed number.
  EXPECT_EQ(values(recs[3]->msg, "deleteoldrdn"), (std::vector<std::string>{"0"}));
  const vyr_message* mod = recs[4]->msg;
  // Each block closed by a "-" line becomes one element, in input order, so four blocks give four
  // elements.
  ASSERT_EQ(mod->num_elements, 4u);
  const unsigned flags[] = {VYR_FLAG_MOD_ADD, VYR_FLAG_MOD_DELETE, VYR_FLAG_MOD_REPLACE,
                            VYR_FLAG_MOD_DELETE};
  // The first delete has no value lines and so 0 values; the last names one value to delete, so 1.
  // The replace block carries two values.
  const unsigned counts[] = {1, 0, 2, 1};
  for (unsigned i = 0; i < 4; ++i) {
    // The mask strips any other bits of flags, leaving only the operation.
    EXPECT_EQ(mod->elements[i].flags & VYR_FLAG_MOD_MASK, flags[i]) << i;
    EXPECT_EQ(mod->elements[i].num_values, counts[i]) << i;
  }
}

// One bad input and the line number its error message must start with.
struct Malformed {
  const char* text;
  uint64_t line;
};

// The number counts physical lines, including leading blank lines and folded continuations. For
// example, the CRLF case has two empty lines, a dn on 3, a blank line on 5, a dn on 6 folded onto
// 7, and the bare "sn" on 8. Some errors name the record's first line, such as a bad DN, a record
// with only a dn, or a modrdn missing deleteoldrdn; others name the offending line.
const Malformed kMalformed[] = {
    {"dn: cn=a\nfoo\n", 2},
    {"cn: x\n", 1},
    {"dn: cn=a,,b\ncn: x\n", 1},
    {"dn: cn=a\ncn:: !!!!\n", 2},
    {"dn: cn=a\ncn:: YQ\n", 2},
    {"dn: cn=a\nchangetype: frob\n", 2},
    {"dn: cn=a\n", 1},
    {"version: 2\ndn: cn=a\ncn: a\n", 1},
    {" leading continuation\n", 1},
    {"dn: cn=a\nchangetype: modify\nadd: cn\ncn: x\n", 3},
    {"dn: cn=a\nchangetype: modify\nadd: cn\nsn: x\n-\n", 4},
    {"dn: cn=a\nchangetype: modify\nfrob: cn\n-\n", 3},
    {"dn: cn=a\nchangetype: delete\ncn: x\n", 3},
    {"dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 2\n", 4},
    {"dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\n", 1},
    {"dn: cn=a\n;x: y\n", 2},
    {"dn: cn=a\n1x: y\n", 2},
    {"dn: cn=a\ncn;: y\n", 2},
    {"dn: cn=a\ncn:< http://example.com/x\n", 2},
    {"dn: cn=a\ncn:< file://relative/x\n", 2},
    {"dn: cn=a\ncn:< file:///nonexistent-dir/x\n", 2},
    {"dn: cn=a\ncn: a\n\n# c\n\ndn: cn=b\nbad\n", 7},
    {"\n\ndn: cn=a\r\ncn: a\r\n\r\ndn: cn=b\r\n cn=c\r\nsn\r\n", 8},
    // A continuation line cut off by the end of the input.
    {"dn: cn=a\ncn: a\n\ndn: cn=b\ncn: b\n ", 6},
    {"dn: cn;x=a\ncn: a\n", 1},
    // A carriage return starting the line after a record's blank line.
    {"dn: cn=a\ncn: a\n\n\rdn: cn=b\ncn: b\n", 4},
};

TEST_F(Ldif, MalformedInputNamesItsLine) {
  for (const auto& c : kMalformed) {
    SCOPED_TRACE(c.text);
    // Each case overwrites the same file, so a stale longer file cannot leak into the next case.
    harness::write_file(path("bad.ldif"), c.text);
    File f(std::fopen(path("bad.ldif").c_str(), "r"));
    struct vyr_ldif_read_file_state state {
      f.get(), 0
    };
    vyr_ldif* l;
    while ((l = vyr_ldif_read_file_state(vyr_, &state))) vyr_ldif_read_free(vyr_, l);
    std::string want = "line " + std::to_string(c.line) + ":";
    // Only the "line N:" prefix is fixed; the wording after it is free.
    EXPECT_EQ(std::string(vyr_errstring(vyr_)).substr(0, want.size()), want) << vyr_errstring(vyr_);
    // The failure must not look like the clean end of the input.
    EXPECT_FALSE(std::feof(f.get()));

    // A string is read record by record, each counting its lines afresh.
    const char* s = c.text;
    while ((l = vyr_ldif_read_string(vyr_, &s))) vyr_ldif_read_free(vyr_, l);
    // Only the prefix is checked here, because the string reader restarts its count per record and
    // the number may differ from the stream's.
    EXPECT_EQ(std::string(vyr_errstring(vyr_)).substr(0, 5), "line ");
  }
}

// A reader that returns the last record has consumed the blank lines and
// comments after it, so the caller sees the end of the stream at once.
TEST_F(Ldif, EndOfStreamSeenWithTheLastRecord) {
  // Three endings: a bare last record, one followed by blank lines and a comment with its own
  // folded continuation, and a modify record closed by "-" and a blank line.
  for (const char* text :
       {"dn: cn=a\ncn: a\n", "dn: cn=a\ncn: a\n\n\n# done\n#  folded\n  more\n\n",
        "dn: cn=a\nchangetype: modify\nadd: cn\ncn: b\n-\n\n"}) {
    harness::write_file(path("one.ldif"), text);
    File f(std::fopen(path("one.ldif").c_str(), "r"));
    struct vyr_ldif_read_file_state state {
      f.get(), 0
    };
    vyr_ldif* l = vyr_ldif_read_file_state(vyr_, &state);
    ASSERT_NE(l, nullptr) << text;
    // After one call the stream is already at its end, because trailing blank lines and comments
    // were consumed with the record.
    EXPECT_TRUE(std::feof(f.get())) << text;
  }
  // An empty stream: null at once, no error.
  auto recs = read_all("");
  EXPECT_TRUE(recs.empty());
}

TEST_F(Ldif, UrlValuesOnlyFromRegularFiles) {
  // A FIFO would block a plain open or read. Like the directory, /dev/null and the missing path,
  // it must be refused with an error that names the path.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(path("dir"));
  for (std::string target : {path("fifo").string(), path("dir").string(), std::string("/dev/null"),
                             path("missing").string()}) {
    std::string text = "dn: cn=a\ncn:< file://" + target + "\n";
    const char* s = text.c_str();
    EXPECT_EQ(vyr_ldif_read_string(vyr_, &s), nullptr) << target;
    // The error must name the path so the user can see which URL failed.
    EXPECT_NE(std::string(vyr_errstring(vyr_)).find(target), std::string::npos)
        << vyr_errstring(vyr_);
  }
  // The file name has a space; the URL spells it "%20" with host "localhost", so reading it needs
  // percent-decoding and acceptance of that host.
  harness::write_file(path("a b"), "spaced");
  std::string text = "dn: cn=a\ncn:< file://localhost" + path("a%20b").string() + "\n";
  const char* s = text.c_str();
  vyr_ldif* l = vyr_ldif_read_string(vyr_, &s);
  ASSERT_NE(l, nullptr) << vyr_errstring(vyr_);
  EXPECT_EQ(values(l->msg, "cn"), (std::vector<std::string>{"spaced"}));
}

// Files of /proc say they are empty and are not: a value is read to the
// end of its file, not to the size that stat tells.
TEST_F(Ldif, UrlValueFromAProcFile) {
  std::string text = "dn: cn=a\ncn:< file:///proc/version\n";
  const char* s = text.c_str();
  vyr_ldif* l = vyr_ldif_read_string(vyr_, &s);
  ASSERT_NE(l, nullptr) << vyr_errstring(vyr_);
  auto got = values(l->msg, "cn");
  ASSERT_EQ(got.size(), 1u);
  // The value equals the whole file as read to its end, though stat reports a size of zero for it.
  EXPECT_EQ(got[0], harness::read_file("/proc/version"));
  EXPECT_FALSE(got[0].empty());
}

TEST_F(Ldif, WriterRoundTrip) {
  vyr_message* msg = vyr_msg_new(top_.get());
  // The DN escapes its two UTF-8 bytes as \C3\BC; the round trip compares DNs, not text.
  msg->dn = vyr_dn_new(msg, vyr_, "cn=J\\C3\\BCrgen,o=x");
  // Each value tests a case a plain "type: value" line cannot hold as is: edge spaces, a leading
  // ':' or '<', NUL, CR and LF, non-ASCII, an empty value, and a value too long for one line.
  const std::string kValues[] = {"plain",
                                 " leading space",
                                 "trailing space ",
                                 ":colon",
                                 "<angle",
                                 std::string("nul\0byte", 8),
                                 "cr\rlf\n",
                                 "\xC3\xA9t\xC3\xA9",
                                 "",
                                 std::string(200, 'x')};
  for (const auto& v : kValues)
    ASSERT_EQ(vyr_msg_add_value(msg, "description", v.data(), v.size()), 0);
  // The text is allocated on top_, so it lives as long as the fixture.
  char* text = vyr_ldif_write_string(vyr_, top_.get(), msg);
  ASSERT_NE(text, nullptr);
  std::string out = text;
  ASSERT_GE(out.size(), 2u);
  // A written record ends with a blank line, so records written one after another stay separate.
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    EXPECT_LE(nl - at, 76u) << out.substr(at, nl - at);
  const char* s = text;
  vyr_ldif* back = vyr_ldif_read_string(vyr_, &s);
  ASSERT_NE(back, nullptr) << vyr_errstring(vyr_) << "\n" << out;
  EXPECT_EQ(vyr_dn_compare(back->msg->dn, msg->dn), 0);
  // Values come back in input order with their exact bytes, the empty one included.
  EXPECT_EQ(values(back->msg, "description"),
            std::vector<std::string>(std::begin(kValues), std::end(kValues)));
}

// The examples as the RFC prints them, where four have mistakes: each is
// refused at the line of its mistake (example 6 sooner, at its URL). Read from the shared fixtures.
TEST_F(Ldif, RfcPrintedExamplesFromTheFixtures) {
  std::filesystem::path dir = std::filesystem::path(SUITE_SHARED_DIR) / "fixtures/ldif/rfc2849";
  // SUITE_SHARED_DIR is a build-time path; without the fixtures the test is skipped, not failed.
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no shared fixtures at " << dir;
  struct {
    const char* file;
    size_t records;
    // error_line nonzero means the reader must fail and name that line after reading records
    // entries.
    uint64_t error_line;  // 0: reads cleanly
  } cases[] = {{"example1-entries.ldif", 2, 0},
               {"example2-folded.ldif", 1, 0},
               {"example3-base64.ldif", 0, 12},
               {"example4-utf8-langtags.ldif", 1, 43},
               // The blank line ends the entry; what follows has no dn.
               {"example5-file-url.ldif", 1, 8},
               // Its file URL names no file on this host.
               {"example6-change-records.ldif", 0, 12},
               {"example7-control.ldif", 1, 0},
               {"corrected/example3-base64.ldif", 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    File f(std::fopen((dir / c.file).c_str(), "r"));
    // A missing file among present fixtures is a failure, not a skip.
    ASSERT_TRUE(f);
    struct vyr_ldif_read_file_state state {
      f.get(), 0
    };
    size_t n = 0;
    while (vyr_ldif* l = vyr_ldif_read_file_state(vyr_, &state)) {
      ++n;
      vyr_ldif_read_free(vyr_, l);
    }
    // Records read before a failure still count, so a case can expect both records and an error
    // line.
    EXPECT_EQ(n, c.records);
    if (c.error_line) {
      std::string want = "line " + std::to_string(c.error_line) + ":";
      EXPECT_EQ(std::string(vyr_errstring(vyr_)).substr(0, want.size()), want)
          << vyr_errstring(vyr_);
    } else {
      EXPECT_STREQ(vyr_errstring(vyr_), "");
    }
  }
}

}  // namespace
