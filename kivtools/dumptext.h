// Dump text: the textual form of a key-value database that kivdump and kivhdr
// write and kivrestore reads.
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
//
// Both sides work on a file descriptor through one buffer of fixed size: the
// writer gathers text and hands it on with one write call per buffer, the
// reader takes the input a buffer at a time. Neither holds more than its
// buffer and the record in hand, however large the database. A pipe given
// to either is widened (where the system allows) to hold four buffers, so
// that the two sides of a dump | restore pipe move whole buffers.
#pragma once

#include <kiv.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

inline constexpr std::size_t dump_buffer_size = std::size_t{1} << 18;

// ---- writer -----------------------------------------------------------------

class dump_writer {
 public:
  // Text goes to `fd`, `capacity` bytes (at least 64) per write call.
  explicit dump_writer(int fd, std::size_t capacity = dump_buffer_size);
  // Hands on what is still buffered; a failure here goes unreported, so
  // whoever needs to know calls flush() first.
  ~dump_writer();
  dump_writer(const dump_writer&) = delete;
  dump_writer& operator=(const dump_writer&) = delete;

  // The escaped form of the bytes: no quotes, no line feed.
  void escaped(std::span<const unsigned char> bytes);
  // Text as it is.
  void text(std::string_view text) {
    if (text.empty()) return;  // possibly no pointer at all
    if (text.size() <= capacity_ - used_) {
      std::memcpy(buffer_.get() + used_, text.data(), text.size());
      used_ += text.size();
    } else {
      long_text(text);
    }
  }
  // One record text. `between` stands between the key line and the data line
  // (kivhdr's header lines); it is empty for a plain record.
  void record(Datum key, Datum value, std::string_view between = {});

  // Writes out what is buffered. Returns 0, or -1 with errno set to the
  // first failure of any write so far. After a failure nothing more is
  // written: the rest of the text is dropped.
  int flush();

 private:
  void long_text(std::string_view text);
  void drain();
  void lead_in(std::string_view open, uint64_t length);

  int fd_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int error_ = 0;
};

// The writer on standard output. Anything the program printed through stdio
// before its first use is flushed first, so that the order holds.
dump_writer& standard_output();

// The writer on standard output, in the shape the tools use: print_record has
// the shape of a traversal callback and is handed to kiv_traverse as it is;
// it ignores the handle and the private pointer and always returns 0.
void print_escaped(const unsigned char* bytes, uint64_t length);
int print_record(KIV* kiv, Datum key, Datum value, void* private_data);
// Finishes the output of both: 0, or -1 with errno set when some of it could
// not be written.
int print_flush();

// ---- reader -----------------------------------------------------------------

// No declared length is refused for its size alone unless a limit is given.
inline constexpr uint64_t no_field_limit = std::numeric_limits<uint64_t>::max();

enum class read_outcome { record, end, malformed };

class dump_reader {
 public:
  // Fills `into` with the next bytes of input: returns how many (0 at the
  // end of input), or -1 with errno set when the read failed.
  using source = std::function<ssize_t(std::span<char> into)>;

  // Reads `fd` (retrying interrupted reads).
  explicit dump_reader(int fd, std::size_t capacity = dump_buffer_size);
  explicit dump_reader(source from, std::size_t capacity = dump_buffer_size);

  // Reads one record text. On `record` the caller owns key->bytes and
  // value->bytes (free() them); on the other outcomes both are null.
  // `end` is the end of input at the start of a record, nothing else; a
  // failed read is malformed text. A declared length above `limit` is
  // malformed.
  read_outcome read_record(Datum* key, Datum* value, uint64_t limit = no_field_limit);

  // The steps of a record, on their own.
  //
  // The declared length of the next field (the number after the next "("),
  // or -1 for malformed text.
  int64_t read_length();
  // Allocates `length` bytes for `field` (always a non-null pointer, also for
  // an empty field) and decodes that many bytes into them, leaving the
  // closing quote unread. Returns 0, or -1 for malformed text. The datum owns
  // whatever was allocated, on failure too: the caller frees field->bytes.
  // Invalid escapes and an end of input inside the field are reported on
  // standard error. A declared length above `limit` is refused as if the
  // allocation had failed.
  int read_field(Datum* field, int64_t length, uint64_t limit = no_field_limit);
  // Reads a line the way fgets() reads one into 128 bytes (up to and
  // including a line feed, or 127 characters, or what is left) and tells
  // whether it is exactly `expected`.
  bool line_is(std::string_view expected);

  // The errno of a failed read, or 0.
  int error() const { return error_; }

 private:
  bool fill();  // true when at least one byte is buffered
  int get();    // the next byte, or -1 at the end of input
  bool copy_through(char stop, std::span<char> into, std::size_t& n);
  int read_line(std::span<char> line);

  source from_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  bool ended_ = false;
  int error_ = 0;
};
