// The record header module in-process: header-size arguments and the header
// image built from a stored value.
#include "record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kiv_records.h"

namespace {

// Each case starts from the same sentinel, so a refused argument shows as the setting left
// untouched. Named arguments map "32" to 20 and "64" to 24, and refuse other numbers and
// negatives. Raw counts clamp to 24, so "30" gives 24.
TEST(ReadHeaderSize, ConvertsOrRefusesArguments) {
  // No case expects 11 as a result, so a setting still equal to it proves the call wrote nothing.
  constexpr std::size_t unchanged = 11;
  struct Case {
    const char* text;
    bool raw;
    bool ok;
    std::size_t size;
  };
  // Trailing text ("32abc", "12x") and a leading space or sign (" +64", "-0") are accepted, while
  // overflow is refused.
  const std::vector<Case> cases = {
      {"0", false, true, 0},
      {"32", false, true, 20},
      {"64", false, true, 24},
      {"16", false, false, unchanged},
      {"20", false, false, unchanged},
      {"24", false, false, unchanged},
      {"-32", false, false, unchanged},
      {"32abc", false, true, 20},
      {" +64", false, true, 24},
      {"abc", false, true, 0},  // no digits converts to 0
      {"", false, true, 0},
      {"99999999999999999999", false, false, unchanged},
      {"7", true, true, 7},
      {"24", true, true, 24},
      {"25", true, true, 24},
      {"30", true, true, 24},
      {"0", true, true, 0},
      {"-0", true, true, 0},
      {"-1", true, false, unchanged},
      {"-24", true, false, unchanged},
      {"99999999999999999999", true, false, unchanged},
      {"-99999999999999999999", true, false, unchanged},
      {"12x", true, true, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw ? "raw " : "named ") + "'" + c.text + "'");
    std::size_t setting = unchanged;
    EXPECT_EQ(read_header_size(&setting, c.text, c.raw), c.ok);
    EXPECT_EQ(setting, c.size);
  }
}

struct Captured {
  int calls = 0;
  std::string payload;
  header_image header{};
};

// Returns 42 so the test can check that strip_header hands back the callback's own result.
int capture(KIV*, Datum, Datum payload, const header_image& header, void* p) {
  auto* c = static_cast<Captured*>(p);
  ++c->calls;
  c->payload = harness::string_of(payload);
  c->header = header;
  return 42;
}

TEST(StripHeader, LaysStoredBytesOverTheDefaultHeader) {
  unsigned char value[30];
  // Byte i holds i + 1, so every header field reads back as the stored bytes, lowest first.
  for (unsigned i = 0; i < sizeof value; ++i) value[i] = static_cast<unsigned char>(i + 1);
  struct Case {
    std::size_t size;
    uint64_t rsn;
    int32_t dmaster;
    uint32_t flags;
    uint32_t padding;
  };
  // Fields the stored bytes do not reach keep their defaults. At size 7, rsn's top byte stays 0
  // and dmaster stays -1. At size 22, padding gets bytes 0x15 and 0x16 only, giving 0x1615.
  const std::vector<Case> cases = {
      {0, 0, -1, 0, 0},
      {7, 0x0007060504030201ull, -1, 0, 0},
      {8, 0x0807060504030201ull, -1, 0, 0},
      {12, 0x0807060504030201ull, 0x0C0B0A09, 0, 0},
      {20, 0x0807060504030201ull, 0x0C0B0A09, 0x14131211, 0},
      {22, 0x0807060504030201ull, 0x0C0B0A09, 0x14131211, 0x1615},
      {24, 0x0807060504030201ull, 0x0C0B0A09, 0x14131211, 0x18171615},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("header size " + std::to_string(c.size));
    Captured got;
    traversal_context ctx{capture, &got, c.size, true};
    const Datum key{nullptr, 0};
    EXPECT_EQ(strip_header(nullptr, key, Datum{value, sizeof value}, &ctx), 42);
    ASSERT_EQ(got.calls, 1);
    EXPECT_EQ(got.header.rsn(), c.rsn);
    EXPECT_EQ(got.header.dmaster(), c.dmaster);
    EXPECT_EQ(got.header.flags(), c.flags);
    EXPECT_EQ(got.header.padding(), c.padding);
    // The payload is everything past the first size bytes of the value, down to empty at size 24
    // leaving 6.
    EXPECT_EQ(got.payload,
              std::string(reinterpret_cast<const char*>(value) + c.size, sizeof value - c.size));
  }
}

}  // namespace
