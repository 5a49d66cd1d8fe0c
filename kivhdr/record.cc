// The lumo record header: header sizes, splitting values, printing headers and
// writing records as dump text.
#include "record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename T>
T field_at(const unsigned char* bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

}  // namespace

header_image header_image::default_header() {
  header_image image{};
  const int32_t no_dmaster = -1;
  std::memcpy(image.bytes + lumo_dmaster_offset, &no_dmaster, sizeof no_dmaster);
  return image;
}

uint64_t header_image::rsn() const { return field_at<uint64_t>(bytes, lumo_rsn_offset); }
int32_t header_image::dmaster() const { return field_at<int32_t>(bytes, lumo_dmaster_offset); }
uint32_t header_image::flags() const { return field_at<uint32_t>(bytes, lumo_flags_offset); }
uint32_t header_image::padding() const { return field_at<uint32_t>(bytes, lumo_padding_offset); }

bool read_header_size(std::size_t* setting, const char* text, bool raw) {
  errno = 0;
  const long number = std::strtol(text, nullptr, 10);
  if (errno != 0) return false;
  if (raw) {
    // Both sizes must stay within 0..24: a negative count is refused.
    if (number < 0) return false;
    *setting = number > long{lumo_header_max} ? lumo_header_max : std::size_t(number);
    return true;
  }
  switch (number) {
    case 0:
      *setting = 0;
      return true;
    case 32:
      *setting = lumo_header_size_32;
      return true;
    case 64:
      *setting = lumo_header_size_64;
      return true;
    default:
      return false;
  }
}

int strip_header(KIV* db, Datum key, Datum value, void* context) {
  const auto* ctx = static_cast<const traversal_context*>(context);
  const std::size_t h = ctx->header_size < lumo_header_max ? ctx->header_size : lumo_header_max;
  header_image image = header_image::default_header();

  if (value.length < h) {
    dump_writer err(STDERR_FILENO, 4096);
    err.text("Value too short to contain a lumo header: \"");
    err.escaped({key.bytes, static_cast<std::size_t>(key.length)});
    err.text("\" = \"");
    err.escaped({value.bytes, static_cast<std::size_t>(value.length)});
    err.text("\"\n");
    err.flush();
    return -1;
  }
  if (value.length == h && ctx->skip_empty) return 0;

  if (h > 0) std::memcpy(image.bytes, value.bytes, h);
  // A 20-byte header read as a 24-byte one shows here: the first payload
  // bytes land in the padding word, which writers keep zero.
  if (image.padding() != 0) {
    fputs("Warning: header padding isn't zero! Wrong header size?\n", stderr);
  }
  const Datum payload{value.bytes + h, value.length - h};
  return ctx->record(db, key, payload, image, ctx->record_private);
}

std::string_view print_header(const header_image& header, header_lines& room) {
  const int n =
      snprintf(room.data(), room.size(), "dmaster: %d\nrsn: %llu\nflags: 0x%X\n", header.dmaster(),
               static_cast<unsigned long long>(header.rsn()), header.flags());
  // The three numbers take at most 65 characters: the room always suffices.
  return std::string_view(room.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string_view print_no_header(const header_image&, header_lines&) { return {}; }

int dump_record(KIV*, Datum key, Datum payload, const header_image& header, void* private_data) {
  const auto* ctx = static_cast<const dump_context*>(private_data);
  // The record text is kivdump's, header lines aside: lengths are written
  // unsigned, so that one of 2^31 or more cannot turn negative.
  header_lines room;
  ctx->out->record(key, payload, ctx->print(header, room));
  return 0;
}
