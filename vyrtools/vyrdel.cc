// vyrdel - delete entries, or whole subtrees, from a directory database by
// DN.
//
// Each DN argument is deleted on its own, or with -r together with every
// entry below it. No transaction is opened: every delete is an operation of
// its own, and what was deleted before a failure stays deleted. The exit
// status is the result of the last DN argument. All output goes to standard
// output, failures included.
#include <cstdio>
#include <cstdlib>

#include "util/standard_fds.h"
#include "util/version.h"
#include "vyr.h"
#include "vyr_cmdline.h"
#include "zell.h"

static struct vyr_cmdline* options;

[[noreturn]] static void usage(struct vyr_context* vyr) {
  std::printf("Usage: vyrdel <options> <DN...>\n");
  std::printf("Deletes records from a vyr\n\n");
  vyr_cmdline_help(vyr, "vyrdel", stdout);
  std::exit(1);
}

// qsort's comparison over an array of entry pointers: every entry ahead of
// its ancestors.
static int dn_cmp(const void* a, const void* b) {
  const struct vyr_message* ma = *static_cast<struct vyr_message* const*>(a);
  const struct vyr_message* mb = *static_cast<struct vyr_message* const*>(b);
  return vyr_dn_compare(ma->dn, mb->dn);
}

// Deletes the entry dn and its whole subtree, deepest entries first and dn
// itself last. Returns 0 when every entry was deleted; 1 when none was; the
// code of the last failed delete when only some were.
static int vyr_delete_recursive(struct vyr_context* vyr, struct vyr_dn* dn,
                                struct vyr_control** ctrls) {
  // The root DN stands for the whole directory: refused as a plain delete
  // refuses it, so that an empty variable in a script wipes nothing.
  if (vyr_dn_get_comp_num(dn) == 0) return vyr_delete_ctrl(vyr, dn, ctrls);
  const char* attrs[] = {nullptr};
  struct vyr_result* res = nullptr;
  int ret = vyr_search(vyr, vyr, &res, dn, VYR_SCOPE_SUBTREE, attrs, "distinguishedName=*");
  if (ret != 0) return ret;

  if (res->count > 1) std::qsort(res->msgs, res->count, sizeof(res->msgs[0]), dn_cmp);
  if (res->count == 0) {
    zell_free(res);
    return 1;
  }

  unsigned deleted = 0;
  int last_failure = 0;
  for (uint32_t i = 0; i < res->count; i++) {
    ret = vyr_delete_ctrl(vyr, res->msgs[i]->dn, ctrls);
    if (ret != 0) {
      std::printf("Failed to delete '%s' - %s\n", vyr_dn_get_linearized(res->msgs[i]->dn),
                  vyr_errstring(vyr));
      last_failure = ret;
    } else {
      deleted++;
    }
  }
  zell_free(res);

  if (deleted == 0) return 1;
  std::printf("Deleted %u records\n", deleted);
  return last_failure;
}

int main(int argc, char** argv) {
  util::open_standard_fds();
  if (util::version_requested(argc, argv)) return util::print_version("vyrdel");
  void* top = zell_named_const(nullptr, 0, ZELL_LOCATION);
  struct vyr_context* vyr = vyr_init(top, nullptr);
  if (vyr == nullptr) return 1;
  options = vyr_cmdline_process(vyr, argc, const_cast<const char**>(argv), usage);
  if (options->argc < 1) usage(vyr);

  struct vyr_control** ctrls = vyr_parse_control_strings(vyr, vyr, options->controls);
  if (options->controls != nullptr && options->controls[0] != nullptr && ctrls == nullptr) {
    std::printf("parsing controls failed: %s\n", vyr_errstring(vyr));
    return 1;
  }

  int ret = 0;
  for (int i = 0; i < options->argc; i++) {
    struct vyr_dn* dn = vyr_dn_new(vyr, vyr, options->argv[i]);
    // An argument that is not a DN ends the run silently, with status 1;
    // the arguments after it are left alone.
    if (dn == nullptr) return 1;

    if (options->recursive) {
      ret = vyr_delete_recursive(vyr, dn, ctrls);
    } else {
      ret = vyr_delete_ctrl(vyr, dn, ctrls);
      if (ret == 0) std::printf("Deleted 1 record\n");
    }
    if (ret != 0) {
      std::printf("delete of '%s' failed - (%s) %s\n", vyr_dn_get_linearized(dn), vyr_strerror(ret),
                  vyr_errstring(vyr));
    }
  }

  zell_free(top);
  return ret;
}
