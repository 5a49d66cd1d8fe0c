// Dump text: the textual form of a key-value database that kivdump writes and
// kivrestore reads.
//
// Every record is four lines, each ended by a single line feed:
//
//   {
//   key(<length>) = "<escaped key>"
//   data(<length>) = "<escaped value>"
//   }
//
// A byte from 0x20 to 0x7E other than '"' and '\' stands for itself; every
// other byte is written as a backslash and two upper-case hex digits. A dump
// text therefore holds only printable ASCII and line feeds, and no raw double
// quote occurs inside a field.
//
// The reader is looser than the writer inside a line: it passes over any text
// before the "(" of a length (whole lines too, such as the header lines that
// kivhdr dump -p adds), takes any text between the length and the opening
// quote, lower-case hex digits and raw bytes inside a field. It is strict
// about lines: "{", the rest of each field line after its last byte, and
// "}" must each be exactly that text and a line feed. The first malformed
// text ends the reading; nothing is skipped.
#pragma once

#include <kiv.h>

#include <cstdint>
#include <cstdio>
#include <limits>

// ---- writer -----------------------------------------------------------------

// Writes the escaped form of the bytes to `out`: no quotes, no line feed.
void write_escaped(FILE* out, const unsigned char* bytes, uint64_t length);
// Writes one whole record text to `out`.
void write_record(FILE* out, Datum key, Datum value);

// The same on standard output. print_record has the shape of a traversal
// callback and is handed to kiv_traverse as it is: it ignores the handle and
// the private pointer and always returns 0.
void print_escaped(const unsigned char* bytes, uint64_t length);
int print_record(KIV* kiv, Datum key, Datum value, void* private_data);

// ---- reader -----------------------------------------------------------------

// No declared length is refused for its size alone unless a limit is given.
inline constexpr uint64_t no_field_limit = std::numeric_limits<uint64_t>::max();

// Returns the declared length of the next field (the number after the next
// "(" in the stream), or -1 for malformed text.
int64_t read_length(FILE* stream);

// Allocates `length` bytes for `field` (always a non-null pointer, also for
// an empty field) and decodes that many bytes into them. Returns 0, or -1 for
// malformed text. The datum owns whatever was allocated, on failure too: the
// caller frees field->bytes. Invalid escapes and an end of input inside the
// field are reported on standard error. A declared length above `limit` is
// refused as if the allocation had failed.
int read_field(FILE* stream, Datum* field, int64_t length, uint64_t limit = no_field_limit);

enum class read_outcome { record, end, malformed };

// Reads one record text. On `record` the caller owns key->bytes and
// value->bytes (free() them); on the other outcomes both are null.
// `end` is the end of input at the start of a record, nothing else.
read_outcome read_record(FILE* stream, Datum* key, Datum* value, uint64_t limit = no_field_limit);
