// libvyr-cmdline: the common options of the directory tools.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "vyr_cmdline.h"
#include "zell.h"

namespace {

enum { kOptControls = 256 };

const option kOptions[] = {{"url", required_argument, nullptr, 'H'},
                           {"verbose", no_argument, nullptr, 'v'},
                           {"recursive", no_argument, nullptr, 'r'},
                           {"controls", required_argument, nullptr, kOptControls},
                           {"basedn", required_argument, nullptr, 'b'},
                           {"scope", required_argument, nullptr, 's'},
                           {"help", no_argument, nullptr, 'h'},
                           {nullptr, 0, nullptr, 0}};

[[noreturn]] void call_usage(vyr_context* vyr, void (*usage)(vyr_context*)) {
  if (usage) usage(vyr);
  // The callback is bound not to return; end the way it would have.
  std::exit(1);
}

// The name the tool was run by, for its messages.
const char* program_name(int argc, const char** argv) {
  if (argc < 1 || !argv[0] || !*argv[0]) return "vyr";
  const char* slash = std::strrchr(argv[0], '/');
  return slash && slash[1] ? slash + 1 : argv[0];
}

// A copy of strings under parent, null-terminated.
const char** string_array(void* parent, const std::vector<const char*>& v) {
  auto** out = zell_array(parent, const char*, v.size() + 1);
  for (size_t i = 0; out && i < v.size(); ++i) out[i] = zell_strdup(out, v[i]);
  return out;
}

vyr_cmdline* process(vyr_context* vyr, int argc, const char** argv,
                     void (*usage)(vyr_context* vyr)) {
  auto* cmd = zell_new(vyr, vyr_cmdline);
  if (!cmd) {
    std::fprintf(stderr, "out of memory\n");
    std::exit(1);
  }
  cmd->scope = VYR_SCOPE_SUBTREE;
  // getopt_long permutes the vector it is given: it gets a copy.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) args.push_back(const_cast<char*>(argv[i]));
  args.push_back(nullptr);
  std::vector<const char*> controls;
  const char* url = nullptr;
  optind = 0;  // a full re-initialisation of GNU getopt
  opterr = 1;
  int c;
  while ((c = getopt_long(argc, args.data(), "H:vrb:s:h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'H':
        url = optarg;
        break;
      case 'v':
        cmd->verbose = 1;
        break;
      case 'r':
        cmd->recursive = 1;
        break;
      case kOptControls:
        controls.push_back(optarg);
        break;
      case 'b':
        cmd->basedn = zell_strdup(cmd, optarg);
        break;
      case 's': {
        std::string_view s = optarg;
        if (s == "base") {
          cmd->scope = VYR_SCOPE_BASE;
        } else if (s == "one" || s == "onelevel") {
          cmd->scope = VYR_SCOPE_ONELEVEL;
        } else if (s == "sub" || s == "subtree") {
          cmd->scope = VYR_SCOPE_SUBTREE;
        } else {
          std::fprintf(stderr, "unknown scope '%s': base, one or sub\n", optarg);
          call_usage(vyr, usage);
        }
        break;
      }
      default:  // -h and anything not accepted
        call_usage(vyr, usage);
    }
  }
  std::vector<const char*> rest(args.begin() + optind, args.end() - 1);
  cmd->argc = static_cast<int>(rest.size());
  cmd->argv = string_array(cmd, rest);
  cmd->controls = controls.empty() ? nullptr : string_array(cmd, controls);
  if (!url || !*url) url = std::getenv("VYR_URL");
  if (!url || !*url) {
    std::fprintf(stderr, "No database given: name one with -H or in VYR_URL\n");
    std::exit(1);
  }
  cmd->url = zell_strdup(cmd, url);
  // A database that is missing or empty is made by the first add (or
  // transaction), not by this connect: a tool that only deletes leaves
  // such a file as it is.
  if (vyr_connect(vyr, cmd->url, VYR_FLG_CREATE_LAZY) != VYR_SUCCESS) {
    std::fprintf(stderr, "%s: Unable to open database '%s': %s\n", program_name(argc, argv),
                 cmd->url, vyr_errstring(vyr));
    std::exit(1);
  }
  return cmd;
}

}  // namespace

extern "C" {

vyr_cmdline* vyr_cmdline_process(vyr_context* vyr, int argc, const char** argv,
                                 void (*usage)(vyr_context* vyr)) {
  // No exception leaves the library: running out of memory ends the tool
  // as a failed allocation of the record does.
  try {
    return process(vyr, argc, argv, usage);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "out of memory\n");
  } catch (...) {
    std::fprintf(stderr, "the command line could not be read\n");
  }
  std::exit(1);
}

void vyr_cmdline_help(vyr_context*, const char* cmdname, FILE* f) {
  std::fprintf(f,
               "Common options of %s:\n"
               "  -H, --url FILE        the directory database (default: $VYR_URL);\n"
               "                        made by the first add when missing\n"
               "  -v, --verbose         tell each entry worked on\n"
               "  -r, --recursive       work on whole subtrees\n"
               "      --controls NAME:CRITICAL[:VALUE]\n"
               "                        a control for each operation (repeatable); names:\n"
               "                        " VYR_CONTROL_TREE_DELETE_NAME ", " VYR_CONTROL_RELAX_NAME
               ", or an OID\n"
               "  -b, --basedn DN       the base of a search\n"
               "  -s, --scope SCOPE     base, one or sub (default sub)\n"
               "  -h, --help            this help\n",
               cmdname ? cmdname : "the directory tools");
}

}  // extern "C"
