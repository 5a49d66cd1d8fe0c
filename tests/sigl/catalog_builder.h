// Builds catalogs for the tests: DER pieces of the trust list, a small PKI
// made with OpenSSL, and PKCS #7 signed data assembled and signed to order.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace catalog {

using Bytes = std::vector<uint8_t>;

// DER pieces.
Bytes tlv(uint8_t tag, const Bytes& content);
Bytes join(const std::vector<Bytes>& parts);
Bytes seq(const std::vector<Bytes>& parts);
Bytes set(const std::vector<Bytes>& parts);
Bytes oid(const std::string& dotted);
Bytes octets(const Bytes& b);
Bytes integer(int64_t v);
Bytes null();
Bytes utc_time(const std::string& text);  // "YYMMDDhhmmssZ"
Bytes explicit0(const Bytes& inner);
// ASCII as UTF-16 code units, big- or little-endian, with an optional
// terminating zero character.
Bytes utf16(const std::string& ascii, bool big_endian, bool terminated);
Bytes bmp(const std::string& ascii);  // BMPString of ASCII text
Bytes from_hex(const std::string& hex);

// Trust-list pieces.
Bytes name_value(const std::string& tag, uint32_t flags, const Bytes& value);
Bytes attribute(const std::string& type, const Bytes& value);
Bytes file_attr(const std::string& name, uint32_t flags = 0x10010001);
Bytes osattr_attr(const std::string& value, uint32_t flags = 0x10010001);
Bytes member_info_attr(const std::string& guid, int64_t version);
Bytes member_info2_attr();
Bytes indirect_data_attr(const std::string& digest_oid, const Bytes& digest);
Bytes member(const Bytes& identifier, const std::vector<Bytes>& attributes);
Bytes member_without_attributes(const Bytes& identifier);
Bytes catalog_attribute(const std::string& tag, uint32_t flags, const Bytes& value);
Bytes extension(const std::string& type, const Bytes& value);
// A catalog list with the given members and extensions; no trustedSubjects /
// extensions element when the vector is empty. Version 1 members unless
// another member algorithm is named.
inline constexpr const char* kMembersV1 = "1.3.6.1.4.1.311.12.1.2";
inline constexpr const char* kMembersV2 = "1.3.6.1.4.1.311.12.1.3";
Bytes trust_list(const std::vector<Bytes>& members, const std::vector<Bytes>& extensions,
                 const char* member_algorithm = kMembersV1);

inline constexpr const char* kSha1 = "1.3.14.3.2.26";
inline constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
inline constexpr const char* kMd5 = "1.2.840.113549.2.5";
inline constexpr const char* kSha512 = "2.16.840.1.101.3.4.2.3";

// A key and its certificate.
struct Identity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

struct CertOptions {
  bool ca = false;
  bool code_signing = true;   // leaf: extended key usage code signing (else TLS server)
  long not_before_days = -1;  // relative to now
  long not_after_days = 365;
};

// A certificate for a fresh P-256 key, signed by `issuer` (self-signed when
// null).
Identity make_identity(const std::string& common_name, const Identity* issuer,
                       const CertOptions& options = {});
std::string pem(const std::vector<const Identity*>& certs);

struct SignOptions {
  std::vector<const Identity*> certificates;  // embedded in the signed data
  std::string content_type = "1.3.6.1.4.1.311.10.1";
  bool with_signing_time = true;
  bool corrupt_digest = false;  // messageDigest of other bytes
};

// ContentInfo(signedData) carrying `ctl`, signed by `signer` (unsigned: no
// SignerInfo, when null).
Bytes sign(const Bytes& ctl, const Identity* signer, const SignOptions& options = {});

void write(const std::string& path, const Bytes& bytes);

}  // namespace catalog
