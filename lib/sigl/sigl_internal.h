// What the signed-data and trust-list handles hold. Both are memory-context
// blocks; their byte buffers are child blocks, and a destructor releases the
// OpenSSL objects.
#pragma once

#include <openssl/pkcs7.h>

#include "der.h"
#include "sigl.h"

// Object identifiers of the catalog format.
namespace sigl::oid {
inline constexpr const char* kTrustList = "1.3.6.1.4.1.311.10.1";
inline constexpr const char* kCatalogList = "1.3.6.1.4.1.311.12.1.1";
inline constexpr const char* kNameValue = "1.3.6.1.4.1.311.12.2.1";
inline constexpr const char* kMemberInfo = "1.3.6.1.4.1.311.12.2.2";
inline constexpr const char* kIndirectData = "1.3.6.1.4.1.311.2.1.4";
inline constexpr const char* kMd5 = "1.2.840.113549.2.5";
inline constexpr const char* kSha1 = "1.3.14.3.2.26";
inline constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
inline constexpr const char* kSha512 = "2.16.840.1.101.3.4.2.3";
}  // namespace sigl::oid

struct sigl_pkcs7 {
  PKCS7* p7;           // null until a successful import
  const uint8_t* ctl;  // DER of the trust list SEQUENCE, inside p7
  size_t ctl_length;
};

// A byte range of the trust list held by the handle.
struct sigl_span {
  size_t offset;
  size_t length;
};

struct sigl_ctl {
  uint8_t* der;  // copy of the trust list; null until a successful import
  size_t der_length;
  sigl_span* members;  // each TrustedSubject's contents
  int member_count;
  sigl_span* attributes;  // each catalog attribute's name-value encoding
  int attribute_count;
};
