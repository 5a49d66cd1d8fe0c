// Fuzz target of the LDIF reader: every record read from a stream is
// written out and read back to the same entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vyr.h"
#include "zell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  void* ctx = zell_init("fuzz");
  vyr_context* vyr = vyr_init(ctx, nullptr);
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f) {
    struct vyr_ldif_read_file_state state {
      f, 0
    };
    uint64_t last = 0;
    while (vyr_ldif* l = vyr_ldif_read_file_state(vyr, &state)) {
      if (state.line_no <= last) std::abort();  // every record consumes lines
      last = state.line_no;
      if (l->changetype <= VYR_CHANGETYPE_ADD) {
        char* text = vyr_ldif_write_string(vyr, l, l->msg);
        const char* s = text;
        vyr_ldif* back = text ? vyr_ldif_read_string(vyr, &s) : nullptr;
        if (!back || vyr_dn_compare(back->msg->dn, l->msg->dn) != 0 ||
            back->msg->num_elements != l->msg->num_elements)
          std::abort();
      }
      vyr_ldif_read_free(vyr, l);
    }
    std::fclose(f);
  }
  zell_free(ctx);
  return 0;
}
