// dumpsigl - verify a security catalog file and list its members and
// attributes.
//
// The catalog is a certificate trust list carried in PKCS #7 signed data
// (RFC 2315); libsigl imports, verifies and decodes it. Every handle and
// record hangs under one memory context; the failure exits free nothing and
// leave the memory to the end of the process.
//
// usage: dumpsigl CATALOG [TRUSTED-CERTS]
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "sigl.h"
#include "util/standard_fds.h"
#include "util/version.h"
#include "zell.h"

namespace {

const char* mac_name(uint32_t kind) {
  switch (kind) {
    case 1:
      return "NULL";
    case 2:
      return "MD5";
    case 3:
      return "SHA1";
    case 4:
      return "SHA256";
    case 5:
      return "SHA512";
    default:
      return "UNKNOWN";
  }
}

// Each byte as "%X": no leading zero, no separator.
void print_bytes(const uint8_t* bytes, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) printf("%X", bytes[i]);
}

void print_member(const sigl_ctl_member* m) {
  printf("CATALOG MEMBER\n");
  if (m->checksum_kind == 1) {
    printf("  CHECKSUM: %s\n", reinterpret_cast<const char*>(m->checksum));
  } else if (m->checksum_kind == 2) {
    printf("  CHECKSUM: ");
    print_bytes(m->checksum, m->checksum_length);
    printf("\n");
  }
  printf("\n");
  if (m->file != nullptr) printf("  FILE: %s, FLAGS=0x%08x\n", m->file, m->file_flags);
  if (m->guid != nullptr) printf("  GUID: %s, ID=0x%08x\n", m->guid, m->id);
  if (m->osattr != nullptr) printf("  OSATTR: %s, FLAGS=0x%08x\n", m->osattr, m->osattr_flags);
  if (m->mac_kind == 0) {
    printf("\n");
  } else {
    printf("  MAC: %s, DIGEST: ", mac_name(m->mac_kind));
    print_bytes(m->mac_digest, m->digest_length);
    printf("\n\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  util::open_standard_fds();
  if (util::version_requested(argc, argv)) return util::print_version("dumpsigl");
  if (argc <= 0 || argv[1] == nullptr || argv[1][0] == '\0') return -1;
  const char* catalog = argv[1];
  const char* trusted = argc > 2 ? argv[2] : nullptr;

  void* ctx = zell_init("dumpsigl");
  if (ctx == nullptr) {
    fprintf(stderr, "Failed to initialize zell\n");
    exit(1);
  }

  sigl_pkcs7* p7 = sigl_pkcs7_init(ctx);
  if (p7 == nullptr || sigl_pkcs7_import_catfile(p7, catalog) != 0) exit(1);
  if (sigl_pkcs7_verify(p7, trusted) != 0) {
    printf("FAILED TO VERIFY CATALOG FILE!\n");
    exit(1);
  }
  printf("CATALOG FILE VERIFIED!\n\n");

  sigl_ctl* ctl = sigl_ctl_init(ctx);
  if (ctl == nullptr || sigl_ctl_import(ctl, p7) < 0) exit(1);

  const int members = sigl_ctl_get_member_count(ctl);
  if (members < 0) exit(1);
  printf("CATALOG MEMBER COUNT=%d\n", members);
  for (int i = 1; i <= members; ++i) {
    sigl_ctl_member* m = nullptr;
    if (sigl_ctl_get_member(ctl, ctx, i, &m) != 0) exit(1);
    print_member(m);
  }
  printf("\n");

  const int attributes = sigl_ctl_get_attribute_count(ctl);
  if (attributes < 0) exit(1);
  printf("CATALOG ATTRIBUTE COUNT=%d\n", attributes);
  for (int i = 1; i <= attributes; ++i) {
    sigl_ctl_attribute* a = nullptr;
    if (sigl_ctl_get_attribute(ctl, ctx, i, &a) != 0) exit(1);
    printf("  NAME=%s, FLAGS=0x%08x, VALUE=%s\n", a->name, a->flags, a->value);
  }

  _zell_free(ctx, ZELL_LOCATION);
  // Standard output may sit on a full disk or a closed pipe: a listing that
  // did not arrive whole is no success.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    perror("dumpsigl: write to standard output");
    return 1;
  }
  return 0;
}
