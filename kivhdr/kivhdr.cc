// kivhdr - dump or convert key-value databases whose values begin with a lumo
// record header of 0, 20 or 24 bytes.
//
//   kivhdr [-e] [-p] [-s{0|32|64}] [-S num] dump <idb>
//   kivhdr [-e] [-s{0|32|64}] [-S num] [-o{0|32|64}] [-O num] convert <idb> <odb>
//   kivhdr {help|-h}
//
// dump prints every record as dump text with the header split off the value
// (and with -p the header's fields); convert copies every record into a new
// database with a header of the output size in place of the input one.
// Every failure ends the program with exit status 255.
#include <fcntl.h>
#include <getopt.h>
#include <kiv.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "record.h"
#include "util/standard_fds.h"
#include "util/version.h"

namespace {

void usage(const char* name) {
  fprintf(stderr,
          "Usage: %s dump [-e] [-p] [-s{0|32|64}] <idb>\n"
          "       %s convert [-e] [-s{0|32|64}] [-o{0|32|64}] <idb> <odb>\n"
          "       %s {help|-h}\n",
          name, name, name);
}

void help(const char* name) {
  printf(
      "Usage: %s [options] <command>\n"
      "\n"
      "Options:\n"
      "   -s {0|32|64}    specify how to determine the lumo record header size\n"
      "                   for the input database:\n"
      "                   0: no lumo header\n"
      "                   32: lumo header size of a 32 bit system (20 bytes)\n"
      "                   64: lumo header size of a 64 bit system (24 bytes)\n"
      "                   default: 32 or 64 depending on the system architecture\n"
      "\n"
      "   -S <num>        the number of bytes to interpret as lumo record header\n"
      "                   for the input database (beware!)\n"
      "\n"
      "   -o {0|32|64}    specify how to determine the lumo record header size\n"
      "                   for the output database\n"
      "                   0: no lumo header\n"
      "                   32: lumo header size of a 32 bit system (20 bytes)\n"
      "                   64: lumo header size of a 64 bit system (24 bytes)\n"
      "                   default: 32 or 64 depending on the system architecture\n"
      "\n"
      "   -O <num>        the number of bytes to interpret as lumo record header\n"
      "                   for the output database (beware!)\n"
      "\n"
      "   -e              Include empty records, defaults to off\n"
      "\n"
      "   -p              print header (for the dump command), defaults to off\n"
      "\n"
      "   -h              print this help\n"
      "\n"
      "Commands:\n"
      "  help                         print this help\n"
      "  dump <db>                    dump the db to stdout\n"
      "  convert <in_db> <out_db>     convert the db\n"
      "\n",
      name);
}

struct settings {
  std::size_t in_header_size = lumo_header_size_native;
  std::size_t out_header_size = lumo_header_size_native;
  bool print_headers = false;
  bool include_empty = false;
};

// The private pointer of store_record.
struct convert_context {
  KIV* out;
  std::size_t header_size;  // output header size, 0..24
  int store_flag;
};

// Stores the record with the first header_size bytes of the header image in
// front of the payload.
int store_record(KIV*, Datum key, Datum payload, const header_image& header, void* private_data) {
  const auto* ctx = static_cast<const convert_context*>(private_data);
  int rc;
  if (ctx->header_size == 0) {
    rc = kiv_store(ctx->out, key, payload, ctx->store_flag);
  } else {
    const Datum parts[2] = {{const_cast<unsigned char*>(header.bytes), ctx->header_size}, payload};
    rc = kiv_storev(ctx->out, key, parts, 2, ctx->store_flag);
  }
  if (rc != 0) {
    fprintf(stderr, "kiv_store: %s\n", kiv_errorstr(ctx->out));
    return -1;
  }
  return 0;
}

// The program's status after a traversal: 0 unless the traversal itself
// failed, when its negative result is the status. A callback that stopped
// the traversal is no failure.
int traversal_status(int traversed) { return traversed < 0 ? traversed : 0; }

// Standard output may sit on a full disk or a closed pipe: a dump whose text
// did not arrive whole must not end with success.
int flush_output(int status) {
  // The help text goes through stdio, a dump through the dump text writer.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || standard_output().flush() != 0) {
    perror("write stdout");
    return -1;
  }
  return status;
}

int dump(const settings& set, const char* in_name) {
  KIV* in = kiv_open(in_name, 0, KIV_DEFAULT, O_RDONLY, 0);
  if (in == nullptr) {
    perror("kivopen in");
    return -1;
  }
  dump_context dump{&standard_output(), set.print_headers ? print_header : print_no_header};
  traversal_context traversal{dump_record, &dump, set.in_header_size, !set.include_empty};
  const int traversed = kiv_traverse(in, strip_header, &traversal);
  kiv_close(in);
  return flush_output(traversal_status(traversed));
}

int convert(const settings& set, const char* in_name, const char* out_name) {
  KIV* in = kiv_open(in_name, 0, KIV_DEFAULT, O_RDONLY, 0);
  if (in == nullptr) {
    perror("kivopen in");
    return -1;
  }
  KIV* out = kiv_open(out_name, 0, KIV_DEFAULT, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (out == nullptr) {
    perror("kivopen out");
    kiv_close(in);
    return -1;
  }
  convert_context conv{out, set.out_header_size, KIV_REPLACE};
  traversal_context traversal{store_record, &conv, set.in_header_size, !set.include_empty};
  const int traversed = kiv_traverse(in, strip_header, &traversal);
  kiv_close(out);
  kiv_close(in);
  return traversal_status(traversed);
}

}  // namespace

int main(int argc, char** argv) {
  util::open_standard_fds();
  const char* name = argv[0] != nullptr ? argv[0] : "kivhdr";
  settings set;

  int opt;
  while ((opt = getopt_long(argc, argv, "s:o:S:O:phe", util::version_long_options, nullptr)) !=
         -1) {
    switch (opt) {
      case util::version_option:
        return util::print_version(KIVHDR_TOOL_NAME);
      case 's':
      case 'S':
        if (!read_header_size(&set.in_header_size, optarg, opt == 'S')) {
          usage(name);
          return 255;
        }
        break;
      case 'o':
      case 'O':
        if (!read_header_size(&set.out_header_size, optarg, opt == 'O')) {
          usage(name);
          return 255;
        }
        break;
      case 'p':
        set.print_headers = true;
        break;
      case 'e':
        set.include_empty = true;
        break;
      case 'h':
        help(name);
        return flush_output(0);
      default:  // getopt has complained already
        usage(name);
        return 255;
    }
  }

  const int words = argc - optind;
  const char* const* word = argv + optind;
  if (words < 1) {
    usage(name);
    return 255;
  }
  if (strcmp(word[0], "help") == 0) {
    help(name);
    return flush_output(0);
  }
  if (strcmp(word[0], "dump") == 0 && words == 2) return dump(set, word[1]);
  if (strcmp(word[0], "convert") == 0 && words == 3) return convert(set, word[1], word[2]);
  usage(name);
  return 255;
}
