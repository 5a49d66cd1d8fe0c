// dumpsigl: the whole listing, byte for byte, and every failure's output and
// exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "catalog_builder.h"
#include "fixtures.h"
#include "harness.h"
#include "pki.h"

namespace {

using namespace catalog;

// An eight-byte member tag, also searched for in signed files. The listing prints each byte in
// hexadecimal without a leading zero, so its 0F byte shows as F and the whole tag as
// 5EA1EDFCA7A1060.
const Bytes kTag = from_hex("5EA1ED0FCA7A1060");

// Each test gets a temporary directory whose trusted.pem holds only the test root, so a catalog
// verifies only through a chain embedded in it.
class Dumpsigl : public harness::TempDirTest {
 protected:
  void SetUp() override {
    harness::TempDirTest::SetUp();
    trusted_ = path("trusted.pem").string();
    harness::write_file(trusted_, pem({&pki().root}));
  }
  // Writes a catalog signed by the test signer and lists it.
  harness::Result list(const Bytes& ctl) {
    const std::string cat = path("test.cat").string();
    write(cat, signed_catalog(ctl));
    // The catalog comes first and the trust file second; the tests below also run the tool with
    // zero, one and three arguments.
    return harness::run_tool("dumpsigl", {cat, trusted_});
  }
  std::string trusted_;
};

// The expected text shows the listing rules. A UTF-16 tag of text prints as text. A byte tag
// prints byte by byte without leading zeros (01AB gives 1AB, 000A0BBC gives 0ABBC). An empty tag
// gives no CHECKSUM line. Flags and the member-info number print as eight hex digits (512 gives
// 0x00000200). A digest algorithm the tool does not map prints as UNKNOWN, an empty digest as
// NULL, and the raw value of Name prints as cat.
TEST_F(Dumpsigl, ListsEveryKindOfMemberAndTheCatalogAttributes) {
  const Bytes ctl =
      trust_list({member(utf16("0A1B2C", false, true),
                         {file_attr("driver.sys"), osattr_attr("2:6.1,2:10.0", 0x10010002),
                          member_info_attr("{C689AAB8-8E78-11D0-8C47-00C04FC295EE}", 512),
                          indirect_data_attr(kSha1, from_hex("000A0BBC"))}),
                  member_without_attributes(from_hex("01AB")),
                  member(Bytes{}, {indirect_data_attr("2.16.840.1.101.3.4.2.2", from_hex("FF00"))}),
                  member(kTag, {indirect_data_attr(kSha256, {}), member_info2_attr()})},
                 {catalog_attribute("OS", 0x10010001, utf16("XPX86,VistaX86,7X86", false, true)),
                  catalog_attribute("Name", 0x20000, Bytes{'c', 'a', 't', 0})});
  const harness::Result r = list(ctl);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "CATALOG FILE VERIFIED!\n"
            "\n"
            "CATALOG MEMBER COUNT=4\n"
            "CATALOG MEMBER\n"
            "  CHECKSUM: 0A1B2C\n"
            "\n"
            "  FILE: driver.sys, FLAGS=0x10010001\n"
            "  GUID: {C689AAB8-8E78-11D0-8C47-00C04FC295EE}, ID=0x00000200\n"
            "  OSATTR: 2:6.1,2:10.0, FLAGS=0x10010002\n"
            "  MAC: SHA1, DIGEST: 0ABBC\n"
            "\n"
            "CATALOG MEMBER\n"
            "  CHECKSUM: 1AB\n"
            "\n"
            "\n"
            "CATALOG MEMBER\n"
            "\n"
            "  MAC: UNKNOWN, DIGEST: FF0\n"
            "\n"
            "CATALOG MEMBER\n"
            "  CHECKSUM: 5EA1EDFCA7A1060\n"
            "\n"
            "  MAC: NULL, DIGEST: \n"
            "\n"
            "\n"
            "CATALOG ATTRIBUTE COUNT=2\n"
            "  NAME=OS, FLAGS=0x10010001, VALUE=XPX86,VistaX86,7X86\n"
            "  NAME=Name, FLAGS=0x00020000, VALUE=cat\n");
}

TEST_F(Dumpsigl, ACatalogWithoutMembersOrAttributes) {
  // With nothing in the list, both counts are still printed as zero, each after a blank line.
  const harness::Result r = list(trust_list({}, {}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "CATALOG FILE VERIFIED!\n\nCATALOG MEMBER COUNT=0\n\nCATALOG ATTRIBUTE COUNT=0\n");
}

// Standard output on a full disk, or a pipe whose reader has gone (SIGPIPE
// ignored): a listing that did not arrive is a failure, and is said.
TEST_F(Dumpsigl, AListingThatCannotBeWrittenIsAFailure) {
  const std::string cat = path("test.cat").string();
  write(cat, signed_catalog(trust_list({member(kTag, {})}, {})));
  // exec makes the shell's exit status the tool's own; /dev/full fails every write with ENOSPC,
  // whose system message ends the error line.
  harness::Result r = harness::sh("exec '" + harness::tool_path("dumpsigl") + "' '" + cat + "' '" +
                                  trusted_ + "' >/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dumpsigl: write to standard output: No space left on device\n");

  harness::RunOptions gone;
  // r.exited() rules out a kill by SIGPIPE: the tool must see the write fail and exit with status
  // 1 by itself.
  gone.stdout_reader_gone = true;
  r = harness::run_tool("dumpsigl", {cat, trusted_}, gone);
  EXPECT_TRUE(r.exited());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dumpsigl: write to standard output: Broken pipe\n");
}

TEST_F(Dumpsigl, ListsTheSignedFixtureCatalog) {
  REQUIRE_SHARED_FIXTURES();
  // The third argument does not change the outcome: the listing still matches the stored one byte
  // for byte.
  const harness::Result r = harness::run_tool(
      "dumpsigl", {kFixtures + "signed-ca-sha256.cat", kFixtures + "test-ca.pem", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, harness::read_file(std::string(SUITE_SOURCE_DIR) +
                                      "/tests/sigl/signed-ca-sha256.listing"));
}

TEST_F(Dumpsigl, StopsAtTheFirstMemberOrAttributeThatCannotBeFetched) {
  // A File name-value with flags 0 whose value is the single byte 41. That odd length is refused
  // as UTF-16 when the member is fetched.
  const Bytes odd_name = attribute("1.3.6.1.4.1.311.12.2.1", name_value("File", 0, from_hex("41")));
  const Bytes good = member_without_attributes(from_hex("0102"));
  const std::string member_line = "CATALOG MEMBER\n  CHECKSUM: 12\n\n\n";
  const std::string head = "CATALOG FILE VERIFIED!\n\nCATALOG MEMBER COUNT=5\n";
  // The count line is printed before any member is fetched, so it says 5 while only the two
  // members ahead of the bad one are listed; 0102 lists as 12.
  harness::Result r = list(trust_list({good, good, member(kTag, {odd_name}), good, good}, {}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, head + member_line + member_line);

  // The same holds for attributes: B's one-byte value fails its fetch, so only A is listed, and
  // nothing goes to standard error.
  r = list(trust_list({}, {catalog_attribute("A", 0, utf16("a", false, true)),
                           catalog_attribute("B", 0, from_hex("41"))}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "CATALOG FILE VERIFIED!\n\nCATALOG MEMBER COUNT=0\n\nCATALOG ATTRIBUTE COUNT=2\n"
            "  NAME=A, FLAGS=0x00000000, VALUE=a\n");
}

TEST_F(Dumpsigl, FailuresPrintTheirFixedLineOrNothing) {
  const Pki& k = pki();
  const Bytes ctl = trust_list({member(kTag, {})}, {});
  const std::string garbage = path("garbage.cat").string();
  const std::string untrusted = path("untrusted.cat").string();
  const std::string unsigned_cat = path("unsigned.cat").string();
  const std::string truncated = path("truncated.cat").string();
  const std::string good = path("good.cat").string();
  const Bytes good_bytes = signed_catalog(ctl);
  // A SEQUENCE header claiming 65535 content bytes with only two following, so the import itself
  // fails.
  write(garbage, from_hex("3082FFFF0601"));
  write(untrusted, sign(ctl, &k.stranger, {.certificates = {&k.stranger}}));
  write(unsigned_cat, sign(ctl, nullptr));
  // Drops the last 40 bytes, so the outer length no longer matches the file.
  write(truncated, Bytes(good_bytes.begin(), good_bytes.end() - 40));
  write(good, good_bytes);
  const std::string bad_content = path("bad-content.cat").string();
  const std::string bad_signature = path("bad-signature.cat").string();
  Bytes flipped = good_bytes;
  // Flips the top bit of the first kTag byte inside the signed content, so the content no longer
  // matches the signed digest.
  flipped[static_cast<size_t>(
      std::search(flipped.begin(), flipped.end(), kTag.begin(), kTag.end()) - flipped.begin())] ^=
      0x80;
  write(bad_content, flipped);
  flipped = good_bytes;
  // The last byte lies in the signature, so only the signature check can fail.
  flipped.back() ^= 0x01;
  write(bad_signature, flipped);
  // Verification failures print this one line on standard output; import failures and usage errors
  // print nothing.
  const std::string failed = "FAILED TO VERIFY CATALOG FILE!\n";
  // Usage errors (no catalog name, or an empty one) exit with 255. Every other failure exits with
  // 1, and standard error stays empty throughout.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {"no argument", {}, 255, ""},
      {"empty catalog name", {""}, 255, ""},
      {"empty catalog name before a trust file", {"", trusted_}, 255, ""},
      {"missing file", {path("none.cat").string(), trusted_}, 1, ""},
      {"garbage", {garbage, trusted_}, 1, ""},
      {"truncated", {truncated, trusted_}, 1, ""},
      {"unsigned", {unsigned_cat, trusted_}, 1, failed},
      {"untrusted signer", {untrusted, trusted_}, 1, failed},
      {"a content byte changed", {bad_content, trusted_}, 1, failed},
      {"a signature byte changed", {bad_signature, trusted_}, 1, failed},
      {"no trust file: the system store lacks the test root", {good}, 1, failed},
      {"unreadable trust file", {good, path("none.pem").string()}, 1, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const harness::Result r = harness::run_tool("dumpsigl", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Dumpsigl, RealCatalogsThatMustNotVerify) {
  REQUIRE_SHARED_FIXTURES();
  // Both fixtures import but fail verification, so each prints the fixed failure line.
  for (const char* name : {"tampered-signed-ca-sha256.cat", "ossl-2024-02-v2-unsigned.cat"}) {
    SCOPED_TRACE(name);
    const harness::Result r =
        harness::run_tool("dumpsigl", {kFixtures + name, kFixtures + "test-ca.pem"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "FAILED TO VERIFY CATALOG FILE!\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
