// libsigl: import, verification and decoding of catalogs made here with
// OpenSSL, among them one shaped like the real catalogs of the shared
// fixtures, and of those real catalogs when they are there.
#include "sigl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "catalog_builder.h"
#include "fixtures.h"
#include "harness.h"
#include "pki.h"
#include "zell.h"

namespace {

using namespace catalog;

// A memory context with the handles under it, freed at the end of the test.
struct Session {
  // Members initialise in declaration order, so ctx exists before the two handles are made under
  // it; freeing ctx in the destructor frees them too.
  void* ctx = zell_init("sigl_test");
  sigl_pkcs7* p7 = sigl_pkcs7_init(ctx);
  sigl_ctl* ctl = sigl_ctl_init(ctx);
  ~Session() { zell_free(ctx); }
  // Returns 0 on success; a handle accepts only one successful import.
  int import(const Bytes& b) { return sigl_pkcs7_import_buffer(p7, b.data(), b.size()); }
  // Imports and decodes the trust list; false with a test failure otherwise.
  bool open(const Bytes& b) {
    EXPECT_EQ(import(b), 0);
    EXPECT_EQ(sigl_ctl_import(ctl, p7), 0);
    // HasFailure covers every failure of the current test so far, not only these two checks.
    return !::testing::Test::HasFailure();
  }
};

// Flips the lowest bit; at() throws when the index is past the end.
Bytes with_byte_flipped(Bytes b, size_t at) {
  b.at(at) ^= 0x01;
  return b;
}

size_t find(const Bytes& haystack, const Bytes& needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  // Throwing keeps a missing pattern from turning into a flip at a wrong offset.
  if (it == haystack.end()) throw std::runtime_error("pattern not in catalog");
  return static_cast<size_t>(it - haystack.begin());
}

const Bytes kTag = from_hex("5EA1ED0FCA7A1060");
// One member carrying the searchable kTag and a File name, and no catalog attributes.
Bytes plain_ctl() { return trust_list({member(kTag, {file_attr("a.sys")})}, {}); }

class Verify : public harness::TempDirTest {
 protected:
  // Path of a PEM file holding the given certificates.
  std::string trusted(const std::vector<const Identity*>& certs) {
    // Every call rewrites the same trusted.pem, so only the latest set of certificates is trusted.
    const std::string p = path("trusted.pem").string();
    harness::write_file(p, pem(certs));
    return p;
  }
  int verify(const Bytes& catalog_bytes, const std::optional<std::string>& trust) {
    Session s;
    EXPECT_EQ(s.import(catalog_bytes), 0);
    // std::nullopt becomes a null path, which makes the library use the system store. The result
    // is 0 when the catalog verifies and -1 otherwise.
    return sigl_pkcs7_verify(s.p7, trust ? trust->c_str() : nullptr);
  }
};

TEST_F(Verify, AcceptsOnlyIntactCatalogsSignedForCodeByATrustedChain) {
  const Pki& k = pki();
  const Bytes ctl = plain_ctl();
  const Bytes good = signed_catalog(ctl);
  // Only the root is trusted, so every catalog here must carry its signer and intermediate
  // certificates.
  const std::string root = trusted({&k.root});
  struct Case {
    const char* name;
    Bytes catalog;
    bool verifies;
  };
  // Besides the intact catalog, only the one without a signing time verifies, because that
  // attribute is optional. A TLS-only or expired leaf and a missing chain certificate are all
  // refused.
  const Case cases[] = {
      {"signed by the chain to the root", good, true},
      {"one bit of a member's tag changed", with_byte_flipped(good, find(good, kTag) + 3), false},
      {"last byte of the signature changed", with_byte_flipped(good, good.size() - 1), false},
      {"signed digest of other content",
       sign(ctl, &k.signer, {.certificates = {&k.signer, &k.intermediate}, .corrupt_digest = true}),
       false},
      {"no signer", sign(ctl, nullptr, {.certificates = {&k.signer, &k.intermediate}}), false},
      {"signer from an untrusted root", sign(ctl, &k.stranger, {.certificates = {&k.stranger}}),
       false},
      {"signer's certificate not embedded",
       sign(ctl, &k.signer, {.certificates = {&k.intermediate}}), false},
      {"intermediate not embedded", sign(ctl, &k.signer, {.certificates = {&k.signer}}), false},
      {"signer for TLS only",
       sign(ctl, &k.tls_signer, {.certificates = {&k.tls_signer, &k.intermediate}}), false},
      {"signer expired", sign(ctl, &k.expired, {.certificates = {&k.expired, &k.intermediate}}),
       false},
      {"without signing time",
       sign(ctl, &k.signer,
            {.certificates = {&k.signer, &k.intermediate}, .with_signing_time = false}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(c.catalog, root), c.verifies ? 0 : -1);
  }
}

TEST_F(Verify, TrustComesFromTheNamedFileOrTheSystemStore) {
  const Pki& k = pki();
  const Bytes good = signed_catalog(plain_ctl());
  // Trusting the intermediate alone is enough: the chain need not end at a self-signed root.
  EXPECT_EQ(verify(good, trusted({&k.intermediate})), 0) << "a trusted intermediate anchors";
  EXPECT_EQ(verify(good, trusted({&k.other_root})), -1);
  EXPECT_EQ(verify(good, std::nullopt), -1) << "the test root is in no system store";
  EXPECT_EQ(verify(good, path("missing.pem").string()), -1);
  // An empty trust file holds no certificate, so nothing anchors the chain.
  harness::write_file(path("empty.pem"), "");
  EXPECT_EQ(verify(good, path("empty.pem").string()), -1);
}

TEST(VerifyFixtures, RealCatalogsVerifyOnlyWhenSignedIntactAndTrusted) {
  REQUIRE_SHARED_FIXTURES();
  const std::string ca = kFixtures + "test-ca.pem";
  struct Case {
    const char* file;
    const char* trust;
    int result;
  } cases[] = {
      {"signed-ca-sha256.cat", ca.c_str(), 0},
      {"signed-ca-sha256.cat", nullptr, -1},
      {"tampered-signed-ca-sha256.cat", ca.c_str(), -1},
      {"ossl-2023-03-v2-unsigned.cat", ca.c_str(), -1},
      {"ossl-2023-11-v2-unsigned.cat", ca.c_str(), -1},
      {"ossl-2024-02-v2-unsigned.cat", ca.c_str(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Session s;
    // Import reads the file by path. Even the tampered and unsigned fixtures import; only
    // verification tells them apart.
    ASSERT_EQ(sigl_pkcs7_import_catfile(s.p7, (kFixtures + c.file).c_str()), 0);
    EXPECT_EQ(sigl_pkcs7_verify(s.p7, c.trust), c.result);
  }
}

TEST(Import, RefusesWhatIsNotASignedTrustList) {
  const Bytes good = signed_catalog(plain_ctl());
  Bytes trailing = good;
  // A single trailing 0x30 byte is refused, whereas trailing zero bytes are accepted.
  trailing.push_back(0x30);
  // A ContentInfo of the PKCS #7 data type, not of signed data.
  const Bytes data_content_info =
      seq({oid("1.2.840.113549.1.7.1"), explicit0(octets(from_hex("0102")))});
  // Signed data with a content type other than SignOptions' default is refused at import, before
  // any trust-list decoding. So is content that is not a SEQUENCE.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", from_hex("DEADBEEF00112233")},
      {"cut in half", Bytes(good.begin(), good.begin() + good.size() / 2)},
      {"cut by one byte", Bytes(good.begin(), good.end() - 1)},
      {"garbage after the catalog", trailing},
      {"plain data, not signed data", data_content_info},
      {"signed data of another type",
       sign(plain_ctl(), nullptr, {.certificates = {}, .content_type = "1.3.6.1.4.1.311.2.1.4"})},
      {"trust list not a SEQUENCE", sign(octets(from_hex("01")), nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    EXPECT_NE(s.import(c.bytes), 0);
    // A failed import leaves the handle empty, so the trust-list import and verification fail as
    // well.
    EXPECT_LT(sigl_ctl_import(s.ctl, s.p7), 0) << "nothing was imported";
    EXPECT_NE(sigl_pkcs7_verify(s.p7, nullptr), 0);
  }
}

TEST(Import, AcceptsZeroPaddingAndImportsOnce) {
  Bytes padded = signed_catalog(plain_ctl());
  // Seven zero bytes after the DER are accepted as padding at the end of a file.
  padded.insert(padded.end(), 7, 0);
  Session s;
  EXPECT_EQ(s.import(padded), 0);
  // Refused although the bytes are the same: the handle is already filled.
  EXPECT_NE(s.import(padded), 0) << "a handle holds one catalog";
  EXPECT_NE(sigl_pkcs7_import_catfile(s.p7, "/nonexistent/catalog.cat"), 0);
  Session fresh;
  // The fresh handle shows that the missing path, not the earlier import, causes the failure.
  EXPECT_NE(sigl_pkcs7_import_catfile(fresh.p7, "/nonexistent/catalog.cat"), 0);
}

TEST(CtlImport, RefusesAMalformedTrustListOutline) {
  // The pieces of a trust list: the catalog-list usage, a thisUpdate time, and the member
  // algorithm with NULL parameters.
  const Bytes usage = seq({oid("1.3.6.1.4.1.311.12.1.1")});
  const Bytes time = utc_time("250101000000Z");
  const Bytes algorithm = seq({oid("1.3.6.1.4.1.311.12.1.2"), null()});
  const Bytes subjects = seq({member(kTag, {})});
  // The optional version, list identifier, sequence number and nextUpdate may be present. The
  // usage, thisUpdate and member algorithm may not be left out. Lengths may not overrun the trust
  // list: 30050400 claims five content bytes but has two.
  struct Case {
    const char* name;
    Bytes ctl;
    int result;
  } cases[] = {
      {"smallest list", seq({usage, time, algorithm}), 0},
      {"with version, sequence number and next update",
       seq({integer(0), usage, octets(kTag), integer(7), time, time, algorithm, subjects}), 0},
      {"usage other than a catalog list", seq({seq({oid("1.3.6.1.5.5.7.3.3")}), time, algorithm}),
       -1},
      {"no thisUpdate", seq({usage, algorithm, subjects}), -1},
      {"no subject algorithm", seq({usage, time, subjects}), -1},
      {"element after the extensions",
       seq({usage, time, algorithm, explicit0(seq({})), integer(1)}), -1},
      {"member list longer than the trust list",
       seq({usage, time, algorithm, from_hex("30050400")}), -1},
      {"extensions longer than the trust list", seq({usage, time, algorithm, from_hex("A0093000")}),
       -1},
      {"member not a SEQUENCE", seq({usage, time, algorithm, seq({octets(kTag)})}), -1},
      {"extension without value",
       seq({usage, time, algorithm, explicit0(seq({seq({oid("1.2.3")})}))}), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // Unsigned signed data is enough, because the trust list decodes without verification.
    ASSERT_EQ(s.import(sign(c.ctl, nullptr)), 0);
    // Any negative return counts as -1.
    EXPECT_EQ(sigl_ctl_import(s.ctl, s.p7) < 0 ? -1 : 0, c.result);
  }
}

// What a member record holds, as comparable values.
struct Record {
  // The cases expect 0 for an empty tag, 1 for a text tag and 2 for a byte tag.
  uint32_t checksum_kind;
  std::string checksum;  // text, or the bytes in hexadecimal
  // nullopt when the record's pointer is null, so an absent field differs from an empty one.
  std::optional<std::string> file;
  uint32_t file_flags;
  std::optional<std::string> osattr;
  uint32_t osattr_flags;
  std::optional<std::string> guid;
  uint32_t id;
  // The cases expect 0 with no indirect data, 1 for an empty digest, 2 for MD5, 3 for SHA-1, 4 for
  // SHA-256, 5 for SHA-512, and 6 for any other algorithm.
  uint32_t mac_kind;
  std::string digest;  // hexadecimal
  bool operator==(const Record&) const = default;
};

// Two uppercase digits per byte with leading zeros kept, so bytes 01 AB give 01AB. The tool's
// listing gives 1AB for the same bytes.
std::string hex(const uint8_t* p, uint64_t n) {
  std::string s;
  char buf[3];
  for (uint64_t i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "%02X", p[i]);
    s += buf;
  }
  return s;
}

// Lets gtest print both records when EXPECT_EQ fails.
std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{kind " << r.checksum_kind << " '" << r.checksum << "' file "
            << r.file.value_or("-") << " " << r.file_flags << " osattr " << r.osattr.value_or("-")
            << " " << r.osattr_flags << " guid " << r.guid.value_or("-") << " " << r.id << " mac "
            << r.mac_kind << " " << r.digest << "}";
}

Record record_of(const sigl_ctl_member* m) {
  auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
  Record r{m->checksum_kind, "",
           opt(m->file),     m->file_flags,
           opt(m->osattr),   m->osattr_flags,
           opt(m->guid),     m->id,
           m->mac_kind,      hex(m->mac_digest, m->digest_length)};
  if (m->checksum_kind == SIGL_CHECKSUM_TEXT) {
    r.checksum = reinterpret_cast<const char*>(m->checksum);
    // For a text tag, the length counts the characters without the terminating zero.
    EXPECT_EQ(m->checksum_length, r.checksum.size());
  } else if (m->checksum_kind == SIGL_CHECKSUM_BYTES) {
    r.checksum = hex(m->checksum, m->checksum_length);
  }
  return r;
}

TEST(Members, RecordsCarryEachFieldOfTheTrustList) {
  const Bytes sha1 = from_hex("00A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3");
  // "naïve" and U+1F600 as UTF-16LE, NUL-terminated.
  const Bytes wide = from_hex("6E006100EF00760065003DD800DE0000");
  // A UTF-16LE tag is text when it holds only printable characters, with or without a terminator;
  // otherwise it is kept as raw bytes, terminator included. A value whose flags have 0x00020000
  // set is 8-bit text, converted from Windows-1252 unless it already is UTF-8. Unknown name-values
  // and attributes are passed over.
  struct Case {
    const char* name;
    Bytes member;
    Record want;
  } cases[] = {
      {"text tag with everything",
       member(utf16("0A1B2C", false, true),
              {file_attr("driver.sys"), osattr_attr("2:6.1,2:10.0", 0x10010002),
               member_info_attr("{C689AAB8-8E78-11D0-8C47-00C04FC295EE}", 512),
               indirect_data_attr(kSha1, sha1)}),
       {1, "0A1B2C", "driver.sys", 0x10010001, "2:6.1,2:10.0", 0x10010002,
        "{C689AAB8-8E78-11D0-8C47-00C04FC295EE}", 512, 3, hex(sha1.data(), sha1.size())}},
      {"text tag without terminator",
       member_without_attributes(utf16("FF", false, false)),
       {1, "FF", {}, 0, {}, 0, {}, 0, 0, ""}},
      {"byte tag",
       member_without_attributes(from_hex("01AB")),
       {2, "01AB", {}, 0, {}, 0, {}, 0, 0, ""}},
      {"tag of text with a non-printable character",
       member_without_attributes(utf16("A\tB", false, true)),
       {2, "4100090042000000", {}, 0, {}, 0, {}, 0, 0, ""}},
      {"empty tag", member(Bytes{}, {member_info2_attr()}), {0, "", {}, 0, {}, 0, {}, 0, 0, ""}},
      {"MD5",
       member(kTag, {indirect_data_attr(kMd5, from_hex("0F"))}),
       {2, "5EA1ED0FCA7A1060", {}, 0, {}, 0, {}, 0, 2, "0F"}},
      {"SHA-256",
       member(kTag, {indirect_data_attr(kSha256, from_hex("AB01"))}),
       {2, "5EA1ED0FCA7A1060", {}, 0, {}, 0, {}, 0, 4, "AB01"}},
      {"SHA-512",
       member(kTag, {indirect_data_attr(kSha512, from_hex("AB02"))}),
       {2, "5EA1ED0FCA7A1060", {}, 0, {}, 0, {}, 0, 5, "AB02"}},
      {"unknown digest",
       member(kTag, {indirect_data_attr("2.16.840.1.101.3.4.2.2", from_hex("AB03"))}),
       {2, "5EA1ED0FCA7A1060", {}, 0, {}, 0, {}, 0, 6, "AB03"}},
      {"empty digest",
       member(kTag, {indirect_data_attr(kSha256, {})}),
       {2, "5EA1ED0FCA7A1060", {}, 0, {}, 0, {}, 0, 1, ""}},
      {"raw 8-bit name in Windows-1252",
       member(kTag, {attribute("1.3.6.1.4.1.311.12.2.1",
                               name_value("File", 0x10020001, from_hex("636166E9802E74787400")))}),
       {2, "5EA1ED0FCA7A1060", "caf\xC3\xA9\xE2\x82\xAC.txt", 0x10020001, {}, 0, {}, 0, 0, ""}},
      {"raw name already UTF-8",
       member(kTag, {attribute("1.3.6.1.4.1.311.12.2.1",
                               name_value("File", 0x00020000, from_hex("C3A92E6100")))}),
       {2, "5EA1ED0FCA7A1060", "\xC3\xA9.a", 0x00020000, {}, 0, {}, 0, 0, ""}},
      {"name outside ASCII with a surrogate pair",
       member(kTag, {attribute("1.3.6.1.4.1.311.12.2.1", name_value("File", 1, wide))}),
       {2, "5EA1ED0FCA7A1060", "na\xC3\xAFve\xF0\x9F\x98\x80", 1, {}, 0, {}, 0, 0, ""}},
      {"flags with the top bit set",
       member(kTag, {file_attr("x", 0x90000001)}),
       {2, "5EA1ED0FCA7A1060", "x", 0x90000001, {}, 0, {}, 0, 0, ""}},
      {"other name-values and attributes passed over",
       member(kTag,
              {attribute("1.3.6.1.4.1.311.12.2.1", name_value("Other", 0, utf16("v", false, true))),
               attribute("1.2.3.4", integer(5)), file_attr("kept")}),
       {2, "5EA1ED0FCA7A1060", "kept", 0x10010001, {}, 0, {}, 0, 0, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // An unsigned catalog is enough for decoding; each case has a single member, fetched at index
    // 1.
    ASSERT_TRUE(s.open(sign(trust_list({c.member}, {}), nullptr)));
    ASSERT_EQ(sigl_ctl_get_member_count(s.ctl), 1);
    sigl_ctl_member* m = nullptr;
    ASSERT_EQ(sigl_ctl_get_member(s.ctl, s.ctx, 1, &m), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(zell_parent(m), s.ctx) << "the record hangs under the caller's context";
    EXPECT_EQ(record_of(m), c.want);
  }
}

TEST(Members, AMalformedMemberFailsItsOwnFetchOnly) {
  auto nv_file = [](uint32_t flags, const Bytes& value) {
    return attribute("1.3.6.1.4.1.311.12.2.1", name_value("File", flags, value));
  };
  // Each case puts the bad member between two good ones. The count is still 3, since members are
  // checked only when fetched, and both good neighbours fetch despite the failure between them.
  struct Case {
    const char* name;
    Bytes member;
  } cases[] = {
      {"odd-length UTF-16 value", member(kTag, {nv_file(0, from_hex("610062"))})},
      {"unpaired high surrogate", member(kTag, {nv_file(0, from_hex("3DD861000000"))})},
      {"unpaired low surrogate", member(kTag, {nv_file(0, from_hex("00DE0000"))})},
      {"zero character inside", member(kTag, {nv_file(0, from_hex("610000006200"))})},
      {"zero byte inside a raw value", member(kTag, {nv_file(0x20000, from_hex("610062"))})},
      {"odd-length BMPString tag",
       member(kTag, {attribute("1.3.6.1.4.1.311.12.2.1",
                               seq({tlv(0x1e, from_hex("004600")), integer(0), octets({})}))})},
      {"flags wider than 32 bits",
       member(kTag,
              {attribute("1.3.6.1.4.1.311.12.2.1",
                         seq({bmp("File"), tlv(0x02, from_hex("0100000000")), octets({})}))})},
      {"member information without number",
       member(kTag, {attribute("1.3.6.1.4.1.311.12.2.2", seq({bmp("{G}")}))})},
      {"indirect data without digest",
       member(kTag, {attribute("1.3.6.1.4.1.311.2.1.4",
                               seq({seq({oid("1.2.3")}), seq({seq({oid(kSha1)})})}))})},
      {"known attribute without value",
       member(kTag, {seq({oid("1.3.6.1.4.1.311.2.1.4"), set({})})})},
      {"attribute not a SEQUENCE", member(kTag, {octets({})})},
      {"tag not an OCTET STRING", seq({integer(1)})},
      {"attributes longer than the member", seq({octets(kTag), from_hex("31053000")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes good = member(kTag, {file_attr("fine")});
    Session s;
    ASSERT_TRUE(s.open(sign(trust_list({good, c.member, good}, {}), nullptr)));
    ASSERT_EQ(sigl_ctl_get_member_count(s.ctl), 3);
    sigl_ctl_member* m = nullptr;
    EXPECT_EQ(sigl_ctl_get_member(s.ctl, s.ctx, 1, &m), 0);
    sigl_ctl_member* bad = nullptr;
    EXPECT_NE(sigl_ctl_get_member(s.ctl, s.ctx, 2, &bad), 0);
    EXPECT_EQ(bad, nullptr) << "nothing is stored on failure";
    EXPECT_EQ(sigl_ctl_get_member(s.ctl, s.ctx, 3, &m), 0);
  }
}

TEST(Attributes, OnlyNameValueExtensionsAreCatalogAttributes) {
  // Of the four extensions, only the three built as catalog name-values are counted. The
  // member-information extension is skipped, and the last counted one has a one-byte value.
  const Bytes ctl = trust_list(
      {}, {catalog_attribute("OS", 0x10010001, utf16("XPX86,VistaX86,7X86", false, true)),
           extension("1.3.6.1.4.1.311.12.2.2", seq({bmp("{G}"), integer(1)})),
           catalog_attribute("HWID1", 0x10010001, utf16("usb\\vid_1234", false, false)),
           catalog_attribute("Bad", 0, from_hex("410042"))});
  Session s;
  ASSERT_TRUE(s.open(sign(ctl, nullptr)));
  EXPECT_EQ(sigl_ctl_get_member_count(s.ctl), 0);
  ASSERT_EQ(sigl_ctl_get_attribute_count(s.ctl), 3);
  struct Want {
    const char* name;
    uint32_t flags;
    const char* value;
  } want[] = {{"OS", 0x10010001, "XPX86,VistaX86,7X86"}, {"HWID1", 0x10010001, "usb\\vid_1234"}};
  // HWID1's value has no terminating zero and still reads back whole.
  for (int i = 0; i < 2; ++i) {
    sigl_ctl_attribute* a = nullptr;
    ASSERT_EQ(sigl_ctl_get_attribute(s.ctl, s.ctx, i + 1, &a), 0);
    EXPECT_EQ(zell_parent(a), s.ctx);
    EXPECT_STREQ(a->name, want[i].name);
    EXPECT_EQ(a->flags, want[i].flags);
    EXPECT_STREQ(a->value, want[i].value);
  }
  sigl_ctl_attribute* bad = nullptr;
  EXPECT_NE(sigl_ctl_get_attribute(s.ctl, s.ctx, 3, &bad), 0) << "odd-length value";
  EXPECT_EQ(bad, nullptr);
}

TEST(Handles, IndexesOutsideTheListAndUseBeforeImportFail) {
  Session s;
  sigl_ctl_member* m = nullptr;
  sigl_ctl_attribute* a = nullptr;
  // Before import, both counts are negative and no member can be fetched.
  EXPECT_LT(sigl_ctl_get_member_count(s.ctl), 0);
  EXPECT_LT(sigl_ctl_get_attribute_count(s.ctl), 0);
  EXPECT_LT(sigl_ctl_import(s.ctl, s.p7), 0);
  EXPECT_NE(sigl_ctl_get_member(s.ctl, s.ctx, 1, &m), 0);
  ASSERT_TRUE(
      s.open(sign(trust_list({member(kTag, {})}, {catalog_attribute("A", 0, {})}), nullptr)));
  EXPECT_LT(sigl_ctl_import(s.ctl, s.p7), 0) << "a trust-list handle imports once";
  // Indexes are 1-based: with one member and one attribute, 0, -1 and 2 are all out of range.
  for (int index : {0, -1, 2}) {
    EXPECT_NE(sigl_ctl_get_member(s.ctl, s.ctx, index, &m), 0) << index;
    EXPECT_NE(sigl_ctl_get_attribute(s.ctl, s.ctx, index, &a), 0) << index;
  }
  // Both handles were made under the session context, so its destructor frees them.
  EXPECT_EQ(zell_parent(s.p7), s.ctx);
  EXPECT_EQ(zell_parent(s.ctl), s.ctx);
}

// What decoding a whole catalog finds: members, those with a "File" name and
// those with indirect data (each checked to be a SHA-256 digest equal to the
// member's tag), and the one catalog attribute.
struct Tally {
  int members = 0, named = 0, digested = 0;
  std::string attribute_name, attribute_value;
  bool operator==(const Tally&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tally& t) {
  return os << t.members << " members, " << t.named << " named, " << t.digested
            << " digested, attribute " << t.attribute_name << "=" << t.attribute_value;
}

// Any fetch failure adds a test failure and returns the tally so far. Each digested member's tag
// must equal its 32-byte SHA-256 digest.
Tally tally(const std::string& file) {
  Tally t;
  Session s;
  EXPECT_EQ(sigl_pkcs7_import_catfile(s.p7, file.c_str()), 0);
  EXPECT_EQ(sigl_ctl_import(s.ctl, s.p7), 0);
  t.members = sigl_ctl_get_member_count(s.ctl);
  for (int i = 1; i <= t.members; ++i) {
    sigl_ctl_member* m = nullptr;
    if (sigl_ctl_get_member(s.ctl, s.ctx, i, &m) != 0) {
      ADD_FAILURE() << "member " << i;
      return t;
    }
    EXPECT_EQ(m->checksum_kind, SIGL_CHECKSUM_BYTES);
    t.named += m->file != nullptr;
    if (m->mac_kind != SIGL_MAC_NONE) {
      ++t.digested;
      EXPECT_EQ(m->mac_kind, SIGL_MAC_SHA256);
      EXPECT_EQ(m->digest_length, 32u);
      EXPECT_EQ(m->checksum_length, m->digest_length);
      // The memcmp is guarded so that a wrong length cannot read past either buffer.
      if (m->digest_length == 32 && m->checksum_length == 32) {
        EXPECT_EQ(0, memcmp(m->checksum, m->mac_digest, 32)) << "the tag is the file's digest";
      }
    }
  }
  EXPECT_EQ(sigl_ctl_get_attribute_count(s.ctl), 1);
  sigl_ctl_attribute* a = nullptr;
  // Only the first attribute is recorded; the count check above expects exactly one.
  if (sigl_ctl_get_attribute(s.ctl, s.ctx, 1, &a) == 0) {
    t.attribute_name = a->name;
    t.attribute_value = a->value;
  }
  return t;
}

// A catalog built like the real ones: version 2 members, each file twice (a
// SHA-256 member whose tag is the digest, with a name, member info 2 and
// indirect data, and a SHA-1 twin with tag and member info 2 only), one name
// in raw 8-bit text, and an OSAttr catalog attribute.
class RealShape : public harness::TempDirTest {
 protected:
  // Deterministic bytes: byte k of file i is (i*37 + k*11) mod 256, for example 59 for i=1, k=2. A
  // 20-byte value is therefore the start of the 32-byte one for the same i.
  static Bytes digest_of(int i, size_t length) {
    Bytes d(length);
    for (size_t k = 0; k < length; ++k) d[k] = static_cast<uint8_t>(i * 37 + k * 11);
    return d;
  }
  // Seven files with two members each give 14 members: 7 with a File name and 7 with a SHA-256
  // digest. File 3's name is the raw 8-bit value E9746500, flagged 0x10020001.
  static Bytes ctl() {
    std::vector<Bytes> members;
    for (int i = 0; i < 7; ++i) {
      const Bytes sha256 = digest_of(i, 32);
      const Bytes name = i == 3 ? attribute("1.3.6.1.4.1.311.12.2.1",
                                            name_value("File", 0x10020001, from_hex("E9746500")))
                                : file_attr("file" + std::to_string(i) + ".sys");
      members.push_back(
          member(sha256, {name, member_info2_attr(), indirect_data_attr(kSha256, sha256)}));
      members.push_back(member(digest_of(i, 20), {member_info2_attr()}));
    }
    return trust_list(members,
                      {catalog_attribute("OSAttr", 0x10010001, utf16("2:6.0", false, true))},
                      kMembersV2);
  }
  std::string file(const std::string& name, const Bytes& bytes) {
    const std::string p = path(name).string();
    write(p, bytes);
    return p;
  }
};

TEST_F(RealShape, VerifiesOnlyWhenSignedIntactAndTrusted) {
  const Pki& k = pki();
  const Bytes good = signed_catalog(ctl());
  const std::string ca = path("ca.pem").string();
  harness::write_file(ca, pem({&k.root}));
  const std::string signed_cat = file("signed.cat", good);
  const std::string tampered =
      file("tampered.cat", with_byte_flipped(good, find(good, digest_of(5, 32)) + 7));
  const std::string unsigned_cat = file("unsigned.cat", sign(ctl(), nullptr));
  // Only a signed, intact catalog with the test root in the trust file verifies; the system store
  // lacks that root.
  struct Case {
    const char* name;
    std::string file;
    const char* trust;
    int result;
  } cases[] = {
      {"signed, trusted CA", signed_cat, ca.c_str(), 0},
      {"signed, system store", signed_cat, nullptr, -1},
      {"one bit of a member's tag flipped", tampered, ca.c_str(), -1},
      {"unsigned", unsigned_cat, ca.c_str(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_EQ(sigl_pkcs7_import_catfile(s.p7, c.file.c_str()), 0);
    EXPECT_EQ(sigl_pkcs7_verify(s.p7, c.trust), c.result);
  }
  Session s;
  ASSERT_EQ(sigl_pkcs7_import_catfile(s.p7, tampered.c_str()), 0);
  // Decoding does not depend on verification, so all 14 members still count.
  ASSERT_EQ(sigl_ctl_import(s.ctl, s.p7), 0) << "a tampered catalog still decodes";
  EXPECT_EQ(sigl_ctl_get_member_count(s.ctl), 14);
}

TEST_F(RealShape, DecodesCompletely) {
  // Signed or not, the same 14 members, 7 names, 7 digests and one OSAttr attribute decode.
  EXPECT_EQ(tally(file("signed.cat", signed_catalog(ctl()))), (Tally{14, 7, 7, "OSAttr", "2:6.0"}));
  EXPECT_EQ(tally(file("unsigned.cat", sign(ctl(), nullptr))),
            (Tally{14, 7, 7, "OSAttr", "2:6.0"}));
}

TEST(Fixtures, RealCatalogsDecodeCompletely) {
  REQUIRE_SHARED_FIXTURES();
  // The oldest fixture has no File names, and its one attribute is File=unsigned.exe. The others
  // end with OSAttr=2:6.0, and signed-ca-sha256.cat tallies like the RealShape catalog.
  struct Case {
    const char* file;
    Tally want;
  } cases[] = {
      {"ossl-2023-03-v2-unsigned.cat", {6, 0, 3, "File", "unsigned.exe"}},
      {"ossl-2023-11-v2-unsigned.cat", {6, 3, 3, "OSAttr", "2:6.0"}},
      {"ossl-2024-02-v2-unsigned.cat", {12, 6, 6, "OSAttr", "2:6.0"}},
      {"signed-ca-sha256.cat", {14, 7, 7, "OSAttr", "2:6.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(tally(kFixtures + c.file), c.want);
  }
}

}  // namespace
