// Fuzz target of the DN parser: whatever parses has string and normalised
// forms that parse again to the same entry, and a parent chain to the root;
// a DN taken apart without libldap comes out as libldap takes it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vyr.h"
#include "vyr_internal.h"
#include "zell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The DN is the input up to its first NUL (libFuzzer may pass no bytes).
  std::string s;
  if (size)
    s.assign(reinterpret_cast<const char*>(data),
             strnlen(reinterpret_cast<const char*>(data), size));
  std::vector<std::string> pc, pf, lc, lf;
  if (vyr::split_plain_dn(s, pc, pf) && (!vyr::split_ldap_dn(s, lc, lf) || pc != lc || pf != lf))
    std::abort();
  void* ctx = zell_init("fuzz");
  if (vyr_dn* dn = vyr_dn_new(ctx, nullptr, s.c_str())) {
    for (const char* again : {vyr_dn_get_linearized(dn), vyr_dn_get_casefold(dn)}) {
      vyr_dn* re = vyr_dn_new(ctx, nullptr, again);
      if (!re || vyr_dn_compare(re, dn) != 0 ||
          std::strcmp(vyr_dn_get_casefold(re), vyr_dn_get_casefold(dn)))
        std::abort();
    }
    int n = vyr_dn_get_comp_num(dn);
    for (vyr_dn* p = vyr_dn_get_parent(ctx, dn); p; p = vyr_dn_get_parent(ctx, p)) {
      if (vyr_dn_get_comp_num(p) != --n || !vyr_dn_is_ancestor_or_self(p, dn) ||
          vyr_dn_compare(dn, p) >= 0)
        std::abort();
    }
  }
  zell_free(ctx);
  return 0;
}
