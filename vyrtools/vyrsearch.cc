// vyrsearch - print entries of a directory database as LDIF (RFC 2849).
//
// Searches below a base DN (-b; the whole directory by default) with a scope
// (-s base, one or sub; sub by default) and an optional RFC 4515 filter, and
// prints the entries found with the attributes named after the filter (all
// of them when none is named), parents ahead of their children and naming
// contexts in an order that reloads. The output read back by vyradd into a
// new database gives the same entries. The database is opened read-only: a
// missing or empty file is an error, never a new database.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/standard_fds.h"
#include "util/version.h"
#include "vyr.h"
#include "zell.h"

static const char kTool[] = "vyrsearch";

// What the command line asks for.
struct Request {
  const char* url = nullptr;
  const char* base = "";
  enum vyr_scope scope = VYR_SCOPE_SUBTREE;
  const char* filter = nullptr;        // null: every entry
  const char* const* attrs = nullptr;  // null-terminated; null: all of them
};

static void print_help() {
  std::printf(
      "Usage: %s [OPTION]... [FILTER [ATTRIBUTE]...]\n"
      "Prints the entries of a directory database that match FILTER (RFC 4515;\n"
      "every entry by default) as LDIF, parents ahead of their children, with the\n"
      "ATTRIBUTEs named (all of them by default). The database is only read.\n"
      "\n"
      "  -H, --url FILE       the directory database (default: $VYR_URL)\n"
      "  -b, --basedn DN      the entry to search below (default: the whole directory)\n"
      "  -s, --scope SCOPE    base, one or sub (default sub)\n"
      "  -h, --help           print this help and exit\n"
      "      --version        print the version and exit\n",
      kTool);
}

// A command line not accepted: said on standard error, status 2.
[[noreturn]] static void usage_error(const char* what, const char* arg) {
  if (what != nullptr) std::fprintf(stderr, "%s: %s%s\n", kTool, what, arg);
  std::fprintf(stderr, "Try '%s --help' for more information.\n", kTool);
  std::exit(2);
}

// Reads the command line; ends the process for --help, --version and a
// command line it does not accept.
static Request parse_command_line(int argc, char** argv) {
  static const struct option kOptions[] = {{"url", required_argument, nullptr, 'H'},
                                           {"basedn", required_argument, nullptr, 'b'},
                                           {"scope", required_argument, nullptr, 's'},
                                           {"help", no_argument, nullptr, 'h'},
                                           {"version", no_argument, nullptr, util::version_option},
                                           {nullptr, 0, nullptr, 0}};
  Request req;
  // getopt names the program by argv[0] in its messages.
  if (argc > 0) argv[0] = const_cast<char*>(kTool);
  int c;
  while ((c = getopt_long(argc, argv, "H:b:s:h", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'H':
        req.url = optarg;
        break;
      case 'b':
        req.base = optarg;
        break;
      case 's': {
        std::string_view s = optarg;
        if (s == "base")
          req.scope = VYR_SCOPE_BASE;
        else if (s == "one" || s == "onelevel")
          req.scope = VYR_SCOPE_ONELEVEL;
        else if (s == "sub" || s == "subtree")
          req.scope = VYR_SCOPE_SUBTREE;
        else
          usage_error("unknown scope (base, one or sub): ", optarg);
        break;
      }
      case 'h':
        print_help();
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
          std::perror("vyrsearch: standard output");
          std::exit(1);
        }
        std::exit(0);
      case util::version_option:
        std::exit(util::print_version(kTool));
      default:  // getopt said what it did not accept
        usage_error(nullptr, nullptr);
    }
  }
  if (req.url == nullptr || *req.url == '\0') req.url = std::getenv("VYR_URL");
  if (req.url == nullptr || *req.url == '\0')
    usage_error("no database given: name one with -H or in VYR_URL", "");
  if (optind < argc) req.filter = argv[optind];
  // argv ends with a null pointer.
  if (optind + 1 < argc) req.attrs = argv + optind + 1;
  return req;
}

// Prints LDIF text on standard output, the version line ahead of the first;
// started tells whether it was printed.
static int print_ldif(void* started, const char* text, size_t length) {
  if (!*static_cast<bool*>(started)) {
    std::fputs("version: 1\n\n", stdout);
    *static_cast<bool*>(started) = true;
  }
  return std::fwrite(text, 1, length, stdout) == length ? 0 : -1;
}

// Opens the database, searches it and prints what was found; returns the
// exit status. Everything is made under top.
static int search(void* top, const Request& req) {
  struct vyr_context* vyr = vyr_init(top, nullptr);
  if (vyr == nullptr) {
    std::fprintf(stderr, "%s: out of memory\n", kTool);
    return 1;
  }
  // Only read: a missing or empty file is an error, not a new database.
  if (vyr_connect(vyr, req.url, VYR_FLG_RDONLY) != 0) {
    std::fprintf(stderr, "%s: Unable to open database '%s': %s\n", kTool, req.url,
                 vyr_errstring(vyr));
    return 1;
  }

  struct vyr_dn* base = vyr_dn_new(vyr, vyr, req.base);
  if (base == nullptr) {
    std::fprintf(stderr, "vyrsearch: '%s' is not a DN\n", req.base);
    return VYR_ERR_INVALID_DN_SYNTAX;
  }

  // Each entry is printed as it is found, parents ahead of their children
  // and naming contexts in an order that reloads; none is kept.
  bool started = false;
  int ret = vyr_search_ldif(vyr, base, req.scope, req.attrs, req.filter, print_ldif, &started);
  if (ret != 0 && !std::ferror(stdout)) {
    std::fprintf(stderr, "vyrsearch: search of '%s' failed - (%s) %s\n",
                 vyr_dn_get_linearized(base), vyr_strerror(ret), vyr_errstring(vyr));
    return ret;
  }
  if (!started) print_ldif(&started, "", 0);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::perror("vyrsearch: standard output");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  util::open_standard_fds();
  const Request req = parse_command_line(argc, argv);
  void* top = zell_named_const(nullptr, 0, ZELL_LOCATION);
  int status = search(top, req);
  zell_free(top);
  return status;
}
