// Feeds arbitrary bytes through import, verification, trust-list decoding
// and the fetch of every member and attribute, the path dumpsigl takes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "sigl.h"
#include "zell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every handle and record hangs under this context, so the single zell_free at the end releases
  // all of them.
  void* ctx = zell_init("fuzz");
  sigl_pkcs7* p7 = sigl_pkcs7_init(ctx);
  sigl_ctl* ctl = sigl_ctl_init(ctx);
  if (sigl_pkcs7_import_buffer(p7, data, size) == 0) {
    // The result is ignored so that unsigned or untrusted input still reaches the decoder; a null
    // trust path means the system store.
    sigl_pkcs7_verify(p7, nullptr);
    if (sigl_ctl_import(ctl, p7) == 0) {
      // Touch every byte a listing would print.
      unsigned sum = 0;
      // Indexes run from 1 to the count, and the first failing fetch ends the loop, as it ends a
      // listing.
      for (int i = 1; i <= sigl_ctl_get_member_count(ctl); ++i) {
        sigl_ctl_member* m = nullptr;
        if (sigl_ctl_get_member(ctl, ctx, i, &m) != 0) break;
        // Checksum bytes are read by length only for a byte tag; a text tag is read with strlen
        // below.
        for (uint64_t k = 0; m->checksum_kind == SIGL_CHECKSUM_BYTES && k < m->checksum_length; ++k)
          sum += m->checksum[k];
        for (uint64_t k = 0; k < m->digest_length; ++k) sum += m->mac_digest[k];
        if (m->checksum_kind == SIGL_CHECKSUM_TEXT)
          sum += static_cast<unsigned>(strlen(reinterpret_cast<const char*>(m->checksum)));
        for (const char* s : {m->file, m->osattr, m->guid})
          if (s != nullptr) sum += static_cast<unsigned>(strlen(s));
      }
      for (int i = 1; i <= sigl_ctl_get_attribute_count(ctl); ++i) {
        sigl_ctl_attribute* a = nullptr;
        if (sigl_ctl_get_attribute(ctl, ctx, i, &a) != 0) break;
        sum += static_cast<unsigned>(strlen(a->name) + strlen(a->value));
      }
      (void)sum;
    }
  }
  zell_free(ctx);
  return 0;
}
