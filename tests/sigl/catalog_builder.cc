/*
 * Builds DER-encoded signed trust lists and the certificates that sign them, for tests. Small
 * tag-length-value helpers assemble ASN.1 structures by hand from the innermost bytes outward, and
 * OpenSSL is used only to encode object identifiers, certificates, names and serials, to make
 * keys, and to sign. Callers build members and extensions, pass them to trust_list, then hand the
 * result to sign, which wraps it in a PKCS#7 SignedData using identities from make_identity.
 * make_identity keeps a static serial counter shared by every call.
 */
#include "catalog_builder.h"

#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace catalog {

namespace {

// Every builder failure ends up here and is thrown as a runtime_error prefixed "test catalog: ",
// so nothing returns an error code.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test catalog: ") + what);
}

// Passes a null output pointer so the i2d-style encoder allocates the buffer itself. The n bytes
// are then copied into Bytes and freed with OPENSSL_free, and a length of zero or less throws.
template <typename T, typename F>
Bytes der_of(T* object, F encode) {
  unsigned char* out = nullptr;
  const int n = encode(object, &out);
  check(n > 0, "DER encoding");
  Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

}  // namespace

// Lengths below 0x80 use the short form. Longer ones get their length as minimal big-endian bytes
// after 0x80|count, so 300 bytes of content gives 0x82 0x01 0x2c, and empty content gives the tag
// followed by 0x00.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SET elements are not sorted, so they are encoded in the order the caller gives them.
Bytes seq(const std::vector<Bytes>& parts) { return tlv(0x30, join(parts)); }
Bytes set(const std::vector<Bytes>& parts) { return tlv(0x31, join(parts)); }
Bytes octets(const Bytes& b) { return tlv(0x04, b); }
Bytes null() { return tlv(0x05, {}); }
Bytes explicit0(const Bytes& inner) { return tlv(0xa0, inner); }

Bytes utc_time(const std::string& text) { return tlv(0x17, Bytes(text.begin(), text.end())); }

// The flag 1 makes OBJ_txt2obj accept only the dotted numeric form, so a name or malformed text
// throws.
Bytes oid(const std::string& dotted) {
  ASN1_OBJECT* o = OBJ_txt2obj(dotted.c_str(), 1);
  check(o != nullptr, "object identifier");
  Bytes b = der_of(o, [](ASN1_OBJECT* x, unsigned char** out) { return i2d_ASN1_OBJECT(x, out); });
  ASN1_OBJECT_free(o);
  return b;
}

// Writes all eight bytes big-endian, then drops a leading 0x00 or 0xff while the next byte carries
// the same sign bit. For example, 128 leaves 00 80, -1 leaves ff and 0 leaves 00.
Bytes integer(int64_t v) {
  Bytes content;
  for (int i = 7; i >= 0; --i) content.push_back(static_cast<uint8_t>(v >> (8 * i)));
  while (content.size() > 1 &&
         ((content[0] == 0 && !(content[1] & 0x80)) || (content[0] == 0xff && (content[1] & 0x80))))
    content.erase(content.begin());
  return tlv(0x02, content);
}

// Widens each byte to two with a zero high byte, which is right only for ASCII input. With
// terminated set, a zero character adds two zero bytes, so "ab" little-endian terminated gives 61
// 00 62 00 00 00.
Bytes utf16(const std::string& ascii, bool big_endian, bool terminated) {
  Bytes out;
  auto put = [&](uint8_t c) {
    if (big_endian) out.push_back(0);
    out.push_back(c);
    if (!big_endian) out.push_back(0);
  };
  for (char c : ascii) put(static_cast<uint8_t>(c));
  if (terminated) put(0);
  return out;
}

// A BMPString is big-endian and unterminated, unlike the little-endian, terminated values that
// file_attr and osattr_attr store in octets.
Bytes bmp(const std::string& ascii) { return tlv(0x1e, utf16(ascii, true, false)); }

// Reads pairs of hex digits and ignores a trailing odd digit. A non-hex pair throws from
// std::stoi.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes name_value(const std::string& tag, uint32_t flags, const Bytes& value) {
  return seq({bmp(tag), integer(flags), octets(value)});
}

// The type OID is followed by a SET holding exactly one value.
Bytes attribute(const std::string& type, const Bytes& value) {
  return seq({oid(type), set({value})});
}

Bytes file_attr(const std::string& name, uint32_t flags) {
  return attribute("1.3.6.1.4.1.311.12.2.1", name_value("File", flags, utf16(name, false, true)));
}

Bytes osattr_attr(const std::string& value, uint32_t flags) {
  return attribute("1.3.6.1.4.1.311.12.2.1",
                   name_value("OSAttr", flags, utf16(value, false, true)));
}

Bytes member_info_attr(const std::string& guid, int64_t version) {
  return attribute("1.3.6.1.4.1.311.12.2.2", seq({bmp(guid), integer(version)}));
}

// The only value is an empty primitive element with context tag 0x82.
Bytes member_info2_attr() { return attribute("1.3.6.1.4.1.311.12.2.3", tlv(0x82, {})); }

Bytes indirect_data_attr(const std::string& digest_oid, const Bytes& digest) {
  const Bytes data = seq({oid("1.3.6.1.4.1.311.2.1.25"), tlv(0xa2, tlv(0x80, {}))});
  return attribute("1.3.6.1.4.1.311.2.1.4",
                   seq({data, seq({seq({oid(digest_oid), null()}), octets(digest)})}));
}

Bytes member(const Bytes& identifier, const std::vector<Bytes>& attributes) {
  return seq({octets(identifier), set(attributes)});
}

// Has no attribute SET at all, so it differs from member called with an empty list.
Bytes member_without_attributes(const Bytes& identifier) { return seq({octets(identifier)}); }

Bytes extension(const std::string& type, const Bytes& value) {
  return seq({oid(type), octets(value)});
}

Bytes catalog_attribute(const std::string& tag, uint32_t flags, const Bytes& value) {
  return extension("1.3.6.1.4.1.311.12.2.1", name_value(tag, flags, value));
}

// The fixed fields come in order: usage sequence, identifier, time and member algorithm. The
// members sequence and the [0] extensions are left out entirely when empty, not encoded as empty.
Bytes trust_list(const std::vector<Bytes>& members, const std::vector<Bytes>& extensions,
                 const char* member_algorithm) {
  std::vector<Bytes> parts = {
      seq({oid("1.3.6.1.4.1.311.12.1.1")}),
      octets(from_hex("00112233445566778899AABBCCDDEEFF")),
      utc_time("250101000000Z"),
      seq({oid(member_algorithm), null()}),
  };
  if (!members.empty()) parts.push_back(seq(members));
  if (!extensions.empty()) parts.push_back(explicit0(seq(extensions)));
  return seq(parts);
}

// X509_set_version 2 means a v3 certificate. The validity offsets are days times 86400 seconds
// from now. With no issuer, the certificate is self-signed with its own name and key. A CA gets
// certificate and CRL signing; a leaf gets digitalSignature plus codeSigning or serverAuth.
Identity make_identity(const std::string& common_name, const Identity* issuer,
                       const CertOptions& options) {
  static long serial = 1;
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  id.cert.reset(X509_new(), X509_free);
  check(id.key && id.cert, "key generation");
  X509* c = id.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), options.not_before_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c), options.not_after_days * 86400);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(c, id.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : c, c, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "certificate extension");
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (options.ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    add(NID_ext_key_usage, options.code_signing ? "codeSigning" : "serverAuth");
  }
  check(X509_sign(c, issuer ? issuer->key.get() : id.key.get(), EVP_sha256()) > 0,
        "certificate signature");
  return id;
}

// Writes the PEM blocks in the given order into one memory BIO and copies the result out.
std::string pem(const std::vector<const Identity*>& certs) {
  BIO* bio = BIO_new(BIO_s_mem());
  for (const Identity* id : certs) PEM_write_bio_X509(bio, id->cert.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Builds SignedData version 1. With no signer, both the digestAlgorithms set and the signerInfos
// set are empty. Certificates go into [0] as concatenated DER.
Bytes sign(const Bytes& ctl, const Identity* signer, const SignOptions& options) {
  const Bytes sha256 = seq({oid(kSha256), null()});
  const Bytes inner = seq({oid(options.content_type), explicit0(ctl)});
  std::vector<Bytes> signed_data = {integer(1), set({signer ? sha256 : Bytes{}}), inner};
  if (!options.certificates.empty()) {
    Bytes certs;
    for (const Identity* id : options.certificates) {
      const Bytes d =
          der_of(id->cert.get(), [](X509* x, unsigned char** out) { return i2d_X509(x, out); });
      certs.insert(certs.end(), d.begin(), d.end());
    }
    signed_data.push_back(tlv(0xa0, certs));
  }
  Bytes signer_infos;
  if (signer != nullptr) {
    // The digest covers the trust list's contents octets only.
    Bytes content = ctl;
    // The header is the tag byte, the length byte and any long-form length bytes, so ctl[1] = 0x82
    // gives 4. The digest starts after it.
    size_t header = 2 + ((ctl[1] & 0x80) ? (ctl[1] & 0x7f) : 0);
    // Hashes one extra zero byte after the contents, so the stored digest does not match the trust
    // list.
    if (options.corrupt_digest) content.push_back(0);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    check(EVP_Digest(content.data() + header, content.size() - header, digest, &digest_length,
                     EVP_sha256(), nullptr) == 1,
          "content digest");
    std::vector<Bytes> attrs = {
        attribute("1.2.840.113549.1.9.3", oid(options.content_type)),
        attribute("1.2.840.113549.1.9.4", octets(Bytes(digest, digest + digest_length))),
    };
    if (options.with_signing_time)
      attrs.push_back(attribute("1.2.840.113549.1.9.5", utc_time("250101000000Z")));
    // The signature covers this SET with its universal 0x31 tag, while the stored copy gets the
    // implicit [0] tag 0xa0, as CMS requires.
    const Bytes attr_set = set(attrs);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The first EVP_DigestSign call with a null buffer only reports the largest size. The resize
    // afterwards is needed because ECDSA signatures vary in length.
    size_t sig_length = 0;
    check(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, signer->key.get()) == 1 &&
              EVP_DigestSign(md, nullptr, &sig_length, attr_set.data(), attr_set.size()) == 1,
          "signature size");
    Bytes sig(sig_length);
    check(EVP_DigestSign(md, sig.data(), &sig_length, attr_set.data(), attr_set.size()) == 1,
          "signature");
    sig.resize(sig_length);
    EVP_MD_CTX_free(md);
    X509* cert = signer->cert.get();
    // The issuer name and serial number of the signer's certificate identify that certificate
    // inside the signer info.
    const Bytes issuer = der_of(X509_get_issuer_name(cert), [](X509_NAME* n, unsigned char** o) {
      return i2d_X509_NAME(n, o);
    });
    const Bytes serial =
        der_of(X509_get_serialNumber(cert),
               [](ASN1_INTEGER* s, unsigned char** o) { return i2d_ASN1_INTEGER(s, o); });
    Bytes implicit_attrs = attr_set;
    implicit_attrs[0] = 0xa0;
    signer_infos = seq({integer(1), seq({issuer, serial}), sha256, implicit_attrs,
                        seq({oid("1.2.840.10045.4.3.2")}), octets(sig)});
  }
  signed_data.push_back(set({signer_infos}));
  return seq({oid("1.2.840.113549.1.7.2"), explicit0(seq(signed_data))});
}

// Truncates any existing file and throws if the stream has failed after the write.
void write(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(f), "writing a file");
}

}  // namespace catalog
