// Helpers shared by the libvyr tests: a handle on a fresh database in a
// temporary directory, adding LDIF text, and searches as sorted DN lists.
#pragma once

#include <harness.h>

#include <string>
#include <vector>

#include "vyr.h"
#include "zell.h"

namespace vyrtest {

// A top-level memory context owned by a scope.
class Context {
 public:
  Context() : ctx_(zell_init("vyr test")) {}
  ~Context() { zell_free(ctx_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  void* get() const { return ctx_; }

 private:
  void* ctx_;
};

// Adds every record of the LDIF text, stopping at the first failure;
// returns its code (or 0), and -1 if the text does not parse.
int add_ldif(vyr_context* vyr, const std::string& text);

// Normalised DNs of a search's entries, sorted; the code goes to *rc.
std::vector<std::string> search(vyr_context* vyr, const std::string& base, vyr_scope scope,
                                const char* filter, int* rc = nullptr);

// One attribute's values as strings (empty if absent).
std::vector<std::string> values(const vyr_message* msg, const char* name);

// The normalised form of a DN string ("" if it is not a DN).
std::string fold(const std::string& dn);

class VyrTest : public harness::TempDirTest {
 protected:
  void SetUp() override;
  // A second handle on the same file.
  vyr_context* open_again(unsigned flags = 0);
  vyr_dn* dn(const char* s) { return vyr_dn_new(vyr_, vyr_, s); }

  Context top_;
  vyr_context* vyr_ = nullptr;
  std::string db_;
};

}  // namespace vyrtest
