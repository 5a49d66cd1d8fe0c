/*
 * Shared helpers for the libvyr tests: they load LDIF into a handle, run searches that return
 * sorted casefolded DNs, read one attribute's values, and fold a DN. VyrTest::SetUp creates a
 * fresh database file that open_again can reopen. Strings built under a local Context are copied
 * into std::string before that Context frees them on scope exit.
 */
#include "vyrtest.h"

#include <algorithm>

namespace vyrtest {

int add_ldif(vyr_context* vyr, const std::string& text) {
  const char* s = text.c_str();
  while (*s) {
    vyr_ldif* l = vyr_ldif_read_string(vyr, &s);
    // A null record with an empty error string means the input ran out (0); a non-empty error
    // string means a parse failure (-1).
    if (!l) return *vyr_errstring(vyr) ? -1 : 0;
    int rc = vyr_add(vyr, l->msg);
    vyr_ldif_read_free(vyr, l);
    if (rc) return rc;
  }
  return 0;
}

std::vector<std::string> search(vyr_context* vyr, const std::string& base, vyr_scope scope,
                                const char* filter, int* rc) {
  Context ctx;
  std::vector<std::string> out;
  vyr_dn* b = vyr_dn_new(ctx.get(), vyr, base.c_str());
  vyr_result* res = nullptr;
  int r =
      b ? vyr_search(vyr, ctx.get(), &res, b, scope, nullptr, filter) : VYR_ERR_INVALID_DN_SYNTAX;
  if (rc) *rc = r;
  // The loop only runs when r is 0, so res is never read after a failed search or a bad base DN.
  for (uint32_t i = 0; r == 0 && i < res->count; ++i)
    out.push_back(vyr_dn_get_casefold(res->msgs[i]->dn));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> values(const vyr_message* msg, const char* name) {
  std::vector<std::string> out;
  if (const vyr_message_element* el = vyr_msg_find_element(msg, name))
    for (unsigned i = 0; i < el->num_values; ++i)
      out.emplace_back(reinterpret_cast<const char*>(el->values[i].data), el->values[i].length);
  return out;
}

std::string fold(const std::string& dn) {
  Context ctx;
  vyr_dn* d = vyr_dn_new(ctx.get(), nullptr, dn.c_str());
  return d ? vyr_dn_get_casefold(d) : "";
}

void VyrTest::SetUp() {
  harness::TempDirTest::SetUp();
  db_ = path("dir.vyr").string();
  vyr_ = vyr_init(top_.get(), nullptr);
  ASSERT_NE(vyr_, nullptr);
  ASSERT_EQ(vyr_connect(vyr_, db_.c_str(), VYR_FLG_CREATE), 0) << vyr_errstring(vyr_);
}

vyr_context* VyrTest::open_again(unsigned flags) {
  vyr_context* v = vyr_init(top_.get(), nullptr);
  EXPECT_EQ(vyr_connect(v, db_.c_str(), flags), 0) << vyr_errstring(v);
  return v;
}

}  // namespace vyrtest
