// vyradd - add the entries of LDIF files (RFC 2849) to a directory database.
//
// Reads the files named on the command line one after another, or standard
// input when none is named, and adds every record as a new entry. The whole
// run is one outer transaction; each input stream is a nested transaction
// inside it, kept only when the stream was read to its end without an error.
// The record count tells how many entries the run keeps: the adds of a
// stream count once its nested transaction has been committed, so that a
// cancelled stream's adds are neither counted nor reported.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/standard_fds.h"
#include "util/version.h"
#include "vyr.h"
#include "vyr_cmdline.h"
#include "zell.h"

// The parsed common options, read by main and by the stream routine.
static struct vyr_cmdline* options;

[[noreturn]] static void usage(struct vyr_context* vyr) {
  std::printf("Usage: vyradd <options> <ldif...>\n");
  std::printf("Adds records to a vyr, reading ldif the specified list of files\n\n");
  vyr_cmdline_help(vyr, "vyradd", stdout);
  std::exit(1);
}

static bool controls_given() {
  return options->controls != nullptr && options->controls[0] != nullptr;
}

// Adds the records of one stream (`name` in messages) inside a nested
// transaction; returns 0 or the code that ended the stream. *count grows by
// the adds of a stream whose nested transaction was committed.
static int process_file(struct vyr_context* vyr, FILE* f, const char* name, unsigned* count) {
  struct vyr_control** ctrls = vyr_parse_control_strings(vyr, vyr, options->controls);
  if (controls_given() && ctrls == nullptr) {
    std::printf("parsing controls failed: %s\n", vyr_errstring(vyr));
    return 1;
  }

  struct vyr_ldif_read_file_state state = {f, 0};
  int ret = vyr_transaction_start(vyr);
  if (ret != 0) {
    std::fprintf(stderr, "ERR: (%s) on transaction start\n", vyr_errstring(vyr));
    return ret;
  }

  int remembered = 0;
  bool refused = false;
  unsigned added = 0;
  struct vyr_ldif* ldif;
  while ((ldif = vyr_ldif_read_file_state(vyr, &state)) != nullptr) {
    if (ldif->changetype > VYR_CHANGETYPE_ADD) {
      std::fprintf(stderr, "Only CHANGETYPE_ADD records allowed\n");
      vyr_ldif_read_free(vyr, ldif);
      refused = true;
      break;
    }

    ret = vyr_msg_normalize(vyr, ldif, ldif->msg, &ldif->msg);
    if (ret != 0) {
      std::fprintf(stderr, "ERR: Message canonicalize failed - %s\n", vyr_strerror(ret));
      vyr_ldif_read_free(vyr, ldif);
      remembered = ret;
      continue;
    }

    ret = vyr_add_ctrl(vyr, ldif->msg, ctrls);
    if (ret != 0) {
      std::fprintf(stderr, "ERR: %s : \"%s\" on DN %s at block before line %llu\n",
                   vyr_strerror(ret), vyr_errstring(vyr), vyr_dn_get_linearized(ldif->msg->dn),
                   static_cast<unsigned long long>(state.line_no));
      vyr_ldif_read_free(vyr, ldif);
      vyr_transaction_cancel(vyr);
      return ret;
    }

    added++;
    if (options->verbose) std::printf("Added %s\n", vyr_dn_get_linearized(ldif->msg->dn));
    vyr_ldif_read_free(vyr, ldif);
  }

  if (remembered != 0) {
    vyr_transaction_cancel(vyr);
    return remembered;
  }
  // A refused change type is a failure wherever it stands: at the end of the
  // stream (where feof is already true) as much as in its middle. (After a
  // last record that does not parse the reader leaves feof false.)
  if (!refused && std::feof(f)) {
    ret = vyr_transaction_commit(vyr);
    if (ret != 0) {
      // After a failed commit the nested transaction is left as it is.
      std::fprintf(stderr, "ERR: (%s) on transaction commit\n", vyr_errstring(vyr));
      return ret;
    }
    *count += added;
    return 0;
  }
  std::fprintf(stderr, "Failed to parse ldif\n");
  // What the reader found wrong, where the reader stopped on it.
  if (!refused && std::ferror(f))
    std::fprintf(stderr, "%s: cannot read: %s\n", name, std::strerror(errno));
  else if (!refused && *vyr_errstring(vyr) != '\0')
    std::fprintf(stderr, "%s: %s\n", name, vyr_errstring(vyr));
  vyr_transaction_cancel(vyr);
  return 1;
}

using file_ptr = std::unique_ptr<FILE, decltype(&std::fclose)>;

int main(int argc, char** argv) {
  util::open_standard_fds();
  if (util::version_requested(argc, argv)) return util::print_version("vyradd");
  void* top = zell_named_const(nullptr, 0, ZELL_LOCATION);
  struct vyr_context* vyr = vyr_init(top, nullptr);
  if (vyr == nullptr) return 1;
  options = vyr_cmdline_process(vyr, argc, const_cast<const char**>(argv), usage);

  int ret = vyr_transaction_start(vyr);
  if (ret != 0) {
    std::printf("Failed to start transaction: %s\n", vyr_errstring(vyr));
    return ret;
  }

  unsigned count = 0;
  if (options->argc == 0) {
    ret = process_file(vyr, stdin, "(standard input)", &count);
  } else {
    for (int i = 0; i < options->argc; i++) {
      file_ptr f(std::fopen(options->argv[i], "r"), &std::fclose);
      if (f == nullptr) {
        // Ends the run at once: the outer transaction stays open and nothing
        // of this run reaches the database.
        std::perror(options->argv[i]);
        return 1;
      }
      ret = process_file(vyr, f.get(), options->argv[i], &count);
    }
  }

  if (count != 0) {
    ret = vyr_transaction_commit(vyr);
    if (ret != 0) {
      std::printf("Failed to commit transaction: %s\n", vyr_errstring(vyr));
      return ret;
    }
    zell_free(top);
    std::printf("Added %u records successfully\n", count);
    return 0;
  }

  // Nothing kept: only the last stream's result decides the status.
  vyr_transaction_cancel(vyr);
  zell_free(top);
  if (ret != 0) {
    std::printf("Add failed after processing %u records\n", count);
    return ret;
  }
  std::printf("Added %u records successfully\n", count);
  return 0;
}
