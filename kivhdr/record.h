// The lumo record header at the start of stored values, and the step that
// splits each value into header and payload while a database is traversed.
#pragma once

#include <kiv.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dumptext.h"

// Field offsets of the header. Each field is a plain integer in the byte order
// of the host that wrote the database; the named fields lie at the same
// offsets in the 20-byte (32-bit system) and 24-byte (64-bit system) forms.
constexpr std::size_t lumo_rsn_offset = 0;        // rsn, 64 bits unsigned
constexpr std::size_t lumo_dmaster_offset = 8;    // dmaster, 32 bits signed
constexpr std::size_t lumo_reserved_offset = 12;  // reserved, 32 bits, carried over unread
constexpr std::size_t lumo_flags_offset = 16;     // flags, 32 bits unsigned
constexpr std::size_t lumo_padding_offset = 20;   // padding, 32 bits, 24-byte form only

constexpr std::size_t lumo_header_size_32 = 20;
constexpr std::size_t lumo_header_size_64 = 24;
constexpr std::size_t lumo_header_max = lumo_header_size_64;

// The header size of the architecture this program is built for.
constexpr std::size_t lumo_header_size_native =
    sizeof(void*) == 8 ? lumo_header_size_64 : lumo_header_size_32;

// The header of the record in hand. Before a record's stored header bytes are
// laid over it, it holds the default header: all zero but dmaster, which is -1.
struct header_image {
  unsigned char bytes[lumo_header_max];

  static header_image default_header();
  uint64_t rsn() const;
  int32_t dmaster() const;
  uint32_t flags() const;
  uint32_t padding() const;
};

// Converts one option argument into a header size. raw (-S, -O): any count,
// capped at 24. Otherwise (-s, -o): 0, 32 or 64 for no header, the 20-byte and
// the 24-byte form. On failure returns false and leaves *setting unchanged.
bool read_header_size(std::size_t* setting, const char* text, bool raw);

// Handles one record once its header is split off: the payload is a window
// into the traversed value and the header image lives only during the call.
// Returns 0 to go on, non-zero to stop the traversal.
using record_function = int (*)(KIV* db, Datum key, Datum payload, const header_image& header,
                                void* private_data);

// The private pointer handed to kiv_traverse together with strip_header.
struct traversal_context {
  record_function record;
  void* record_private;
  std::size_t header_size;  // input header size, 0..24
  bool skip_empty;          // leave out values that hold nothing but the header
};

// Traversal callback: splits the value, checks it and passes the record on.
int strip_header(KIV* db, Datum key, Datum value, void* context);

// Room for the header lines of one record.
using header_lines = std::array<char, 96>;
// Gives the lines that stand between the key line and the data line of a
// record, formatted into `room` where there are any.
using header_printer = std::string_view (*)(const header_image& header, header_lines& room);

// The private pointer of dump_record.
struct dump_context {
  dump_writer* out;
  header_printer print;  // print_header or print_no_header
};

// The dmaster, rsn and flags lines of the header, or no lines at all.
std::string_view print_header(const header_image& header, header_lines& room);
std::string_view print_no_header(const header_image& header, header_lines& room);

// Writes one record as dump text, the payload in place of the value.
int dump_record(KIV* db, Datum key, Datum payload, const header_image& header, void* private_data);
