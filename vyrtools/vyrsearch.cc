// vyrsearch - print entries of a directory database as LDIF (RFC 2849).
//
// Searches below a base DN (-b; the whole directory by default) with a scope
// (-s base, one or sub; sub by default) and an optional RFC 4515 filter, and
// prints the entries found with the attributes named after the filter (all
// of them when none is named), parents ahead of their children and naming
// contexts in an order that reloads. The output read back by vyradd into a
// new database gives the same entries.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vyr.h"
#include "vyr_cmdline.h"
#include "zell.h"

static struct vyr_cmdline* options;

[[noreturn]] static void usage(struct vyr_context* vyr) {
  std::printf("Usage: vyrsearch <options> [filter] [attribute...]\n");
  std::printf("Prints entries of a vyr as ldif\n\n");
  vyr_cmdline_help(vyr, "vyrsearch", stdout);
  std::exit(1);
}

// qsort's comparison over an array of entry pointers: every entry after its
// ancestors.
static int parents_first(const void* a, const void* b) {
  const struct vyr_message* ma = *static_cast<struct vyr_message* const*>(a);
  const struct vyr_message* mb = *static_cast<struct vyr_message* const*>(b);
  return vyr_dn_compare(mb->dn, ma->dn);
}

// Puts the entries (parents first) in an order that vyradd takes back: an
// entry whose parent is not among them heads a naming context, and may be
// added only while none of its ancestors exists. So the naming contexts
// come deepest head first, each whole and parents first, before any head
// that may be an ancestor of theirs.
static void reload_order(void* mem, struct vyr_result* res) {
  struct Head {
    int depth;
    std::string_view name;
  };
  std::unordered_map<std::string_view, Head> head_of;
  std::vector<std::pair<Head, uint32_t>> order;
  for (uint32_t i = 0; i < res->count; i++) {
    struct vyr_dn* dn = res->msgs[i]->dn;
    struct vyr_dn* parent = vyr_dn_get_parent(mem, dn);
    auto up = parent != nullptr ? head_of.find(vyr_dn_get_casefold(parent)) : head_of.end();
    Head head =
        up != head_of.end() ? up->second : Head{vyr_dn_get_comp_num(dn), vyr_dn_get_casefold(dn)};
    zell_free(parent);
    head_of.emplace(vyr_dn_get_casefold(dn), head);
    order.emplace_back(head, i);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first.depth != b.first.depth) return a.first.depth > b.first.depth;
    return a.first.name < b.first.name;
  });
  std::vector<struct vyr_message*> sorted;
  sorted.reserve(order.size());
  for (const auto& entry : order) sorted.push_back(res->msgs[entry.second]);
  std::copy(sorted.begin(), sorted.end(), res->msgs);
}

int main(int argc, char** argv) {
  void* top = zell_named_const(nullptr, 0, ZELL_LOCATION);
  struct vyr_context* vyr = vyr_init(top, nullptr);
  if (vyr == nullptr) return 1;
  options = vyr_cmdline_process(vyr, argc, const_cast<const char**>(argv), usage);

  const char* base_text = options->basedn != nullptr ? options->basedn : "";
  struct vyr_dn* base = vyr_dn_new(vyr, vyr, base_text);
  if (base == nullptr) {
    std::fprintf(stderr, "vyrsearch: '%s' is not a DN\n", base_text);
    return VYR_ERR_INVALID_DN_SYNTAX;
  }
  const char* filter = options->argc > 0 ? options->argv[0] : nullptr;
  // No attribute named asks for all of them.
  const char* const* attrs = options->argc > 1 ? options->argv + 1 : nullptr;

  struct vyr_result* res = nullptr;
  int ret =
      vyr_search(vyr, vyr, &res, base, static_cast<enum vyr_scope>(options->scope), attrs, filter);
  if (ret != 0) {
    std::fprintf(stderr, "vyrsearch: search of '%s' failed - (%s) %s\n",
                 vyr_dn_get_linearized(base), vyr_strerror(ret), vyr_errstring(vyr));
    return ret;
  }
  if (res->count > 1) {
    std::qsort(res->msgs, res->count, sizeof(res->msgs[0]), parents_first);
    reload_order(res, res);
  }

  std::fputs("version: 1\n\n", stdout);
  for (uint32_t i = 0; i < res->count; i++) {
    char* text = vyr_ldif_write_string(vyr, res, res->msgs[i]);
    if (text == nullptr) {
      std::fprintf(stderr, "vyrsearch: cannot write '%s' as ldif - %s\n",
                   vyr_dn_get_linearized(res->msgs[i]->dn), vyr_errstring(vyr));
      return VYR_ERR_OPERATIONS_ERROR;
    }
    std::fputs(text, stdout);
    zell_free(text);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror("vyrsearch: standard output");
    return 1;
  }

  zell_free(top);
  return 0;
}
