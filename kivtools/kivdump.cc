// kivdump - print a key-value database as dump text.
//
// Three modes: the whole database (one record text per record), the bare
// escaped value of one key (-k), and an emergency dump (-e) of what can still
// be found in a damaged file, optionally only the records of one key. The
// database is opened read-only and without locks, so the dump neither takes
// nor waits for the locks of processes working on it. The handle is never
// closed: every mode ends the process with it open.
//
// Output is the dump text of dumptext.h, which kivrestore reads back.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dumptext.h"
#include "kept_open.h"
#include "kiv.h"
#include "util/standard_fds.h"
#include "util/version.h"

static void short_usage() { std::printf("Usage: kivdump <fname>\n"); }

static void long_usage() {
  std::printf("Usage: kivdump [options] <filename>\n\n");
  std::printf("   -h          this help message\n");
  std::printf("   -k keyname  dumps value of keyname\n");
  std::printf("   -e          emergency dump, for corrupt databases\n");
}

// The library's messages, after the database's name and the level, on
// standard error. Trace messages are dropped.
static void log_to_stderr(KIV* kiv, enum kiv_log_level level, const char* format, ...) {
  const char* name = kiv != nullptr ? kiv_name(kiv) : nullptr;
  if (name == nullptr) name = "unnamed";
  if (level == KIV_LOG_TRACE) return;
  const char* prefix = level == KIV_LOG_WARNING ? "WARNING: "
                       : level == KIV_LOG_ERROR ? "ERROR: "
                                                : "FATAL: ";
  std::fprintf(stderr, "kiv(%s): %s", name, prefix);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}

// Rescue callback: every record found, or with a key name only the records
// whose key is exactly its bytes, as whole record texts.
static void emergency_filter(Datum key, Datum value, void* private_data) {
  const char* keyname = static_cast<const char*>(private_data);
  if (keyname != nullptr &&
      (key.length != std::strlen(keyname) || std::memcmp(key.bytes, keyname, key.length) != 0))
    return;
  print_record(nullptr, key, value, nullptr);
}

// A dump that could not be written completely is no success.
static int flushed(int status) {
  if (print_flush() != 0) {
    std::perror("kivdump: write to standard output");
    return 1;
  }
  return status;
}

// The open database. It is never closed: the end of the process releases
// it, whichever way the process ends (kept_open() tells a sanitizer build's
// leak checker so).
static KIV* db = nullptr;

int main(int argc, char** argv) {
  util::open_standard_fds();
  if (argc < 2) {
    short_usage();
    return 1;
  }

  const char* keyname = nullptr;
  bool emergency = false;
  int opt;
  while ((opt = getopt_long(argc, argv, "hk:e", util::version_long_options, nullptr)) != -1) {
    switch (opt) {
      case util::version_option:
        return util::print_version("kivdump");
      case 'h':
        long_usage();
        return 0;
      case 'k':
        keyname = optarg;
        break;
      case 'e':
        emergency = true;
        break;
      default:
        long_usage();
        return 1;
    }
  }
  if (optind >= argc) {
    short_usage();
    return 1;
  }
  const char* filename = argv[optind];

  static const kiv_logging_context log_ctx = {log_to_stderr, nullptr};
  db = kept_open(kiv_open_ex(filename, 0, KIV_NOLOCK, O_RDONLY, 0, &log_ctx, nullptr));
  if (db == nullptr) {
    std::printf("Failed to open %s\n", filename);
    return 1;
  }

  if (emergency) {
    int rescued = kiv_rescue(db, emergency_filter, const_cast<char*>(keyname));
    return flushed(rescued == 0 ? 0 : 1);
  }

  if (keyname != nullptr) {
    Datum key{reinterpret_cast<unsigned char*>(const_cast<char*>(keyname)), std::strlen(keyname)};
    Datum value = kiv_fetch(db, key);
    if (value.bytes == nullptr) return 1;
    print_escaped(value.bytes, value.length);
    std::free(value.bytes);
    return flushed(0);
  }

  return flushed(kiv_traverse(db, print_record, nullptr) == -1 ? 1 : 0);
}
