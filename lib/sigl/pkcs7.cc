// The signed-data container of a catalog: import and verification.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "sigl_internal.h"
#include "util/io.h"
#include "zell.h"

namespace {

using sigl::der::Bytes;

// Bigger files are not catalogs; the bound also keeps every length within
// what OpenSSL's int-sized strings hold.
constexpr size_t kMaxCatalogSize = size_t{1} << 30;

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Object = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;

struct OpenSslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

int free_pkcs7(void* ptr) {
  PKCS7_free(static_cast<sigl_pkcs7*>(ptr)->p7);
  return 0;
}

Object trust_list_type() { return Object(OBJ_txt2obj(sigl::oid::kTrustList, 1)); }

// The contents octets of the trust list: by RFC 2315 9.3 the message digest
// covers them, without the SEQUENCE's own identifier and length.
std::optional<Bytes> ctl_contents(const sigl_pkcs7* h) {
  auto tlv = sigl::der::parse_single(Bytes(h->ctl, h->ctl_length), sigl::der::kSequence);
  if (!tlv) return std::nullopt;
  return tlv->content;
}

bool digest_matches(PKCS7_SIGNER_INFO* si, const EVP_MD* md, Bytes content) {
  ASN1_OCTET_STRING* signed_digest = PKCS7_digest_from_attributes(si->auth_attr);
  if (signed_digest == nullptr) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &length, md, nullptr) != 1) return false;
  return static_cast<unsigned int>(signed_digest->length) == length &&
         CRYPTO_memcmp(signed_digest->data, digest, length) == 0;
}

bool content_type_matches(PKCS7_SIGNER_INFO* si, const ASN1_OBJECT* type) {
  ASN1_TYPE* attr = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
  return attr != nullptr && attr->type == V_ASN1_OBJECT && OBJ_cmp(attr->value.object, type) == 0;
}

// The signature is over the DER of the authenticated attributes as a SET OF,
// in the order the signer gave them.
bool signature_matches(PKCS7_SIGNER_INFO* si, const EVP_MD* md, X509* signer) {
  EVP_PKEY* key = X509_get0_pubkey(signer);
  if (key == nullptr) return false;
  unsigned char* attrs = nullptr;
  const int attrs_length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs,
                                         ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (attrs_length <= 0) return false;
  std::unique_ptr<unsigned char, OpenSslFree> attrs_owner(attrs);
  MdCtx ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), si->enc_digest->data, si->enc_digest->length, attrs,
                          attrs_length) == 1;
}

// A signer certificate that names its uses must allow digital signatures and
// code signing.
bool fit_for_code_signing(X509* cert) {
  if (!(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) return false;
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) &&
      !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN))
    return false;
  return true;
}

bool chain_trusted(X509_STORE* store, X509* signer, STACK_OF(X509) * untrusted,
                   bool explicit_trust) {
  StoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, untrusted) != 1) return false;
  // Every certificate of a trust file the caller names is an anchor, also
  // one that is not self-signed.
  if (explicit_trust) X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return X509_verify_cert(ctx.get()) == 1;
}

// The checks of one SignerInfo that need no trust store. Sets *signer to
// the signer's certificate.
bool signature_verifies(PKCS7_SIGNED* sd, PKCS7_SIGNER_INFO* si, Bytes content,
                        const ASN1_OBJECT* type, X509** signer) {
  if (si->issuer_and_serial == nullptr || si->enc_digest == nullptr ||
      sk_X509_ATTRIBUTE_num(si->auth_attr) <= 0)
    return false;
  *signer = X509_find_by_issuer_and_serial(sd->cert, si->issuer_and_serial->issuer,
                                           si->issuer_and_serial->serial);
  if (*signer == nullptr) return false;
  const EVP_MD* md = EVP_get_digestbyobj(si->digest_alg->algorithm);
  if (md == nullptr) return false;
  return content_type_matches(si, type) && digest_matches(si, md, content) &&
         signature_matches(si, md, *signer) && fit_for_code_signing(*signer);
}

Store trust_store(const char* trusted_pem) {
  Store store(X509_STORE_new());
  if (!store) return store;
  const int loaded = trusted_pem != nullptr ? X509_STORE_load_file(store.get(), trusted_pem)
                                            : X509_STORE_set_default_paths(store.get());
  if (loaded != 1) store.reset();
  return store;
}

int verify(sigl_pkcs7* h, const char* trusted_pem) {
  if (h == nullptr || h->p7 == nullptr) return -1;
  PKCS7_SIGNED* sd = h->p7->d.sign;
  const int signers = sk_PKCS7_SIGNER_INFO_num(sd->signer_info);
  if (signers <= 0) return -1;
  auto content = ctl_contents(h);
  Object type = trust_list_type();
  if (!content || !type) return -1;
  Store store;  // loaded once a signature has verified
  for (int i = 0; i < signers; ++i) {
    X509* signer = nullptr;
    if (!signature_verifies(sd, sk_PKCS7_SIGNER_INFO_value(sd->signer_info, i), *content,
                            type.get(), &signer))
      return -1;
    if (!store) store = trust_store(trusted_pem);
    if (!store || !chain_trusted(store.get(), signer, sd->cert, trusted_pem != nullptr)) return -1;
  }
  return 0;
}

int import(sigl_pkcs7* h, Bytes file) {
  if (file.size() > kMaxCatalogSize) return -1;
  const unsigned char* p = file.data();
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(file.size()));
  if (p7 == nullptr) return -1;
  h->p7 = p7;  // from here on the destructor owns it
  // Only zero padding may follow the one ContentInfo.
  for (const unsigned char* q = p; q < file.data() + file.size(); ++q)
    if (*q != 0) return -1;
  Object type = trust_list_type();
  if (!type || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) return -1;
  PKCS7* inner = p7->d.sign->contents;
  if (inner == nullptr || inner->type == nullptr || OBJ_cmp(inner->type, type.get()) != 0)
    return -1;
  ASN1_TYPE* content = inner->d.other;
  if (content == nullptr || content->type != V_ASN1_SEQUENCE) return -1;
  h->ctl = content->value.sequence->data;
  h->ctl_length = static_cast<size_t>(content->value.sequence->length);
  if (!ctl_contents(h)) return -1;
  return 0;
}

}  // namespace

extern "C" {

sigl_pkcs7* sigl_pkcs7_init(void* mem_ctx) {
  auto* h = zell_new(mem_ctx, sigl_pkcs7);
  if (h != nullptr) zell_set_destructor(h, free_pkcs7);
  return h;
}

int sigl_pkcs7_import_buffer(sigl_pkcs7* p7, const uint8_t* data, size_t length) {
  if (p7 == nullptr || p7->p7 != nullptr || (data == nullptr && length != 0)) return -1;
  const int rc = import(p7, Bytes(data, length));
  if (rc != 0 && p7->p7 != nullptr) {
    // A failed import leaves the handle as it was made.
    PKCS7_free(p7->p7);
    *p7 = sigl_pkcs7{};
  }
  ERR_clear_error();
  return rc;
}

int sigl_pkcs7_import_catfile(sigl_pkcs7* p7, const char* filename) {
  std::vector<uint8_t> bytes;
  if (p7 == nullptr || filename == nullptr ||
      util::read_file(filename, kMaxCatalogSize, bytes) != util::read_file_result::ok)
    return -1;
  return sigl_pkcs7_import_buffer(p7, bytes.data(), bytes.size());
}

int sigl_pkcs7_verify(sigl_pkcs7* p7, const char* trusted_pem) {
  const int rc = verify(p7, trusted_pem);
  ERR_clear_error();
  return rc;
}

}  // extern "C"
