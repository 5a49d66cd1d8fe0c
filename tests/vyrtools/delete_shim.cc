// Preloaded into vyrdel by its tests: logs the DN of every delete, in
// order, to the file named by VYRDEL_SHIM_LOG, and fails the delete of the
// DN whose normalised form VYRDEL_SHIM_FAIL names with code 53 (unwilling
// to perform), as a database that refuses one entry would.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vyr.h"

extern "C" int vyr_delete_ctrl(struct vyr_context* vyr, struct vyr_dn* dn,
                               struct vyr_control** controls) {
  using delete_fn = int (*)(struct vyr_context*, struct vyr_dn*, struct vyr_control**);
  static auto real = reinterpret_cast<delete_fn>(dlsym(RTLD_NEXT, "vyr_delete_ctrl"));
  const char* casefold = vyr_dn_get_casefold(dn);
  if (const char* log = std::getenv("VYRDEL_SHIM_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s\n", casefold);
      std::fclose(f);
    }
  }
  const char* fail = std::getenv("VYRDEL_SHIM_FAIL");
  if (fail != nullptr && std::strcmp(fail, casefold) == 0) return VYR_ERR_UNWILLING_TO_PERFORM;
  return real(vyr, dn, controls);
}
