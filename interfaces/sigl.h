/*
 * sigl.h - security catalogs: signed file-hash catalogs, a certificate trust
 * list carried as the content of PKCS #7 signed data.
 *
 * Handles and records are memory-context blocks (zell.h): each is made under
 * the parent its caller names and goes when that parent is freed, together
 * with every OpenSSL object it holds. Nothing here is freed one by one.
 *
 * Results: int 0 for success and non-zero for failure unless stated; pointers
 * are null on failure. Index arguments count from 1.
 *
 * docs/sigl-verification.md tells what the verify step checks and at which
 * time certificate validity is judged.
 */
#ifndef SIGL_H
#define SIGL_H

/* The release of the project this header comes from. */
#define SIGL_VERSION_MAJOR 0
#define SIGL_VERSION_MINOR 1
#define SIGL_VERSION_PATCH 0

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The imported signed-data container of one catalog file. */
struct sigl_pkcs7;
/* The certificate trust list decoded from a signed-data handle. */
struct sigl_ctl;

/* Checksum kinds of a member record. */
#define SIGL_CHECKSUM_TEXT 1  /* checksum is a NUL-terminated text */
#define SIGL_CHECKSUM_BYTES 2 /* checksum holds checksum_length bytes */

/* MAC kinds: the digest algorithm of a member's indirect data. */
#define SIGL_MAC_NONE 0 /* the member carries no indirect data */
#define SIGL_MAC_NULL 1 /* indirect data with an empty digest */
#define SIGL_MAC_MD5 2
#define SIGL_MAC_SHA1 3
#define SIGL_MAC_SHA256 4
#define SIGL_MAC_SHA512 5
#define SIGL_MAC_UNKNOWN 6 /* any other algorithm */

/* Flag bit of a name-value pair whose value holds raw bytes, not UTF-16LE. */
#define SIGL_NAMEVALUE_RAW 0x00020000u

/* One catalog member. Strings are UTF-8; null means the member has none. */
struct sigl_ctl_member {
  uint32_t checksum_kind;   /* SIGL_CHECKSUM_TEXT, _BYTES, or 0 for none */
  uint8_t* checksum;        /* text (NUL-terminated) or bytes */
  uint64_t checksum_length; /* bytes in checksum (the text's length for kind 1) */
  char* file;               /* the "File" name-value */
  uint32_t file_flags;
  char* osattr; /* the "OSAttr" name-value */
  uint32_t osattr_flags;
  char* guid;        /* subject GUID of the member information */
  uint32_t id;       /* its number */
  uint32_t mac_kind; /* SIGL_MAC_* */
  uint8_t* mac_digest;
  uint64_t digest_length;
};

/* One catalog-wide attribute (a name-value extension of the trust list). */
struct sigl_ctl_attribute {
  char* name;
  uint32_t flags;
  char* value;
};

/* A new, empty signed-data handle under `mem_ctx`. */
struct sigl_pkcs7* sigl_pkcs7_init(void* mem_ctx);

/* Reads `filename` and decodes it as a DER PKCS #7 signed-data catalog
 * whose content is a certificate trust list. Fails on anything else. A
 * handle imports once. */
int sigl_pkcs7_import_catfile(struct sigl_pkcs7* p7, const char* filename);

/* As sigl_pkcs7_import_catfile, from bytes in memory (copied). */
int sigl_pkcs7_import_buffer(struct sigl_pkcs7* p7, const uint8_t* data, size_t length);

/* 0 when every signer's signature over the catalog verifies and each
 * signer's certificate chains to a trusted certificate: those of the PEM
 * file `trusted_pem` when it is not null, else the system's default trust
 * store. An unsigned catalog does not verify. */
int sigl_pkcs7_verify(struct sigl_pkcs7* p7, const char* trusted_pem);

/* A new, empty trust-list handle under `mem_ctx`. */
struct sigl_ctl* sigl_ctl_init(void* mem_ctx);

/* Decodes the trust list of an imported signed-data handle (copying what
 * it needs). 0 on success, negative on failure. */
int sigl_ctl_import(struct sigl_ctl* ctl, struct sigl_pkcs7* p7);

/* Number of members / catalog attributes, negative before a successful
 * import. */
int sigl_ctl_get_member_count(struct sigl_ctl* ctl);
int sigl_ctl_get_attribute_count(struct sigl_ctl* ctl);

/* Decodes member (attribute) `index` into a new record under `mem_ctx` and
 * stores it in *member (*attribute). On failure nothing is stored. */
int sigl_ctl_get_member(struct sigl_ctl* ctl, void* mem_ctx, int index,
                        struct sigl_ctl_member** member);
int sigl_ctl_get_attribute(struct sigl_ctl* ctl, void* mem_ctx, int index,
                           struct sigl_ctl_attribute** attribute);

#ifdef __cplusplus
}
#endif

#endif /* SIGL_H */
