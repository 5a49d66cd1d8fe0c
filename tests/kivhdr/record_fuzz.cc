// Fuzz target for the record header module: header-size arguments, and
// values of any length split and dumped with any input header size.
//
// Input: the first byte selects the case. With bit 7 set the rest is an
// option argument (bit 6: a raw byte count); otherwise the low bits give the
// header size (modulo 25), the second byte the flags (bit 0 include empty
// records, bit 1 print headers), the third the key length, then the key and
// the value.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "record.h"

namespace {

struct checking_context {
  dump_context dump;
  Datum value;
  std::size_t header_size;
};

// Checks that the payload is the value's tail past the header, then dumps it.
int check_and_dump(KIV* db, Datum key, Datum payload, const header_image& header, void* p) {
  auto* ctx = static_cast<checking_context*>(p);
  if (payload.length + ctx->header_size != ctx->value.length) abort();
  if (payload.length > 0 && payload.bytes != ctx->value.bytes + ctx->header_size) abort();
  if (ctx->header_size <= lumo_header_size_32 && header.padding() != 0) abort();
  return dump_record(db, key, payload, header, &ctx->dump);
}

void fuzz_header_size(const uint8_t* data, size_t size, bool raw) {
  const std::string text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
  std::size_t setting = 5;  // a value no argument maps to
  const bool ok = read_header_size(&setting, text.c_str(), raw);
  if (!ok && setting != 5) abort();
  if (ok && setting > lumo_header_max) abort();
  if (ok && !raw && setting != 0 && setting != 20 && setting != 24) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int sink_fd = open("/dev/null", O_WRONLY);
  static dump_writer sink(sink_fd);
  if (size < 1 || sink_fd < 0) return 0;
  if (data[0] & 0x80) {
    fuzz_header_size(data + 1, size - 1, data[0] & 0x40);
    return 0;
  }
  if (size < 3) return 0;
  const std::size_t header_size = data[0] % (lumo_header_max + 1);
  const uint8_t flags = data[1];
  std::size_t key_length = data[2];
  const uint8_t* rest = data + 3;
  std::size_t left = size - 3;
  if (key_length > left) key_length = left;

  std::string key(reinterpret_cast<const char*>(rest), key_length);
  std::string value(reinterpret_cast<const char*>(rest + key_length), left - key_length);
  // Separate allocations, so that a read past either end is caught.
  const Datum key_datum{reinterpret_cast<unsigned char*>(key.data()), key.size()};
  const Datum value_datum{reinterpret_cast<unsigned char*>(value.data()), value.size()};

  checking_context check{
      {&sink, (flags & 2) ? print_header : print_no_header}, value_datum, header_size};
  traversal_context traversal{check_and_dump, &check, header_size, (flags & 1) == 0};
  const int rc = strip_header(nullptr, key_datum, value_datum, &traversal);
  if ((rc != 0) != (value.size() < header_size)) abort();
  return 0;
}
