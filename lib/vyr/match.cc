// Matching rules and RFC 4518 string preparation. Unicode normalisation and
// case folding are GNU libunistring's (u8_casefold, u8_normalize); the
// mapping and prohibition steps are RFC 4518's lists.
#include "match.h"

#include <unicase.h>
#include <unictype.h>
#include <uninorm.h>
#include <unistr.h>

#include <cstdlib>
#include <memory>

#include "vyr_internal.h"

namespace vyr {

namespace {

// Bounds are inclusive: c is in the range when lo <= c <= hi, so a single code point is written
// {x, x}.
struct Range {
  uint32_t lo, hi;
};

// RFC 4518 2.2: code points mapped to nothing (the soft hyphens, joiners,
// variation selectors, the object replacement character, zero width space
// and the control characters that are not spaces).
constexpr Range kNothing[] = {
    {0x0000, 0x0008}, {0x000E, 0x001F}, {0x007F, 0x0084},   {0x0086, 0x009F},   {0x00AD, 0x00AD},
    {0x034F, 0x034F}, {0x06DD, 0x06DD}, {0x070F, 0x070F},   {0x1806, 0x1806},   {0x180B, 0x180E},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2063},   {0x206A, 0x206F},   {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFC}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// A linear scan over n ranges; the order of the ranges does not change the result.
bool in(const Range* r, size_t n, uint32_t c) {
  for (size_t i = 0; i < n; ++i)
    if (c >= r[i].lo && c <= r[i].hi) return true;
  return false;
}

// RFC 4518 2.2: these and the other separators become SPACE.
bool maps_to_space(uint32_t c) {
  // The control characters 0x09 to 0x0D and 0x85 are exactly the ones kNothing leaves out, so each
  // control character is either dropped or made a space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x85 || uc_is_general_category(c, UC_CATEGORY_Zs) ||
         uc_is_general_category(c, UC_CATEGORY_Zl) || uc_is_general_category(c, UC_CATEGORY_Zp);
}

// RFC 4518 2.4: unassigned, private use, non-characters, surrogates, the
// characters that change display properties, and U+FFFD.
bool prohibited(uint32_t c) {
  return c == 0xFFFD || c == 0x0340 || c == 0x0341 || uc_is_general_category(c, UC_CATEGORY_Cn) ||
         uc_is_general_category(c, UC_CATEGORY_Co) || uc_is_general_category(c, UC_CATEGORY_Cs);
}

// Only A to Z change; bytes of 0x80 and above pass unchanged, so folding never alters a UTF-8
// sequence.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Runs of spaces made one; the runs at the ends that part makes
// insignificant dropped. In place: the result is never longer.
std::string squeeze(std::string s, Part part) {
  // With "  a  b  ", Whole gives "a b", Initial "a b ", Final " a b" and Any " a b ". A value of
  // spaces only gives "" for every part but Any, which gives " ".
  bool trim_front = part == Part::Whole || part == Part::Initial;
  bool trim_back = part == Part::Whole || part == Part::Final;
  size_t out = 0;
  bool pending = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ') {
      pending = true;
      continue;
    }
    // A held space is written only once a following character shows up, and at the front only when
    // that end is kept.
    if (pending && (out > 0 || !trim_front)) s[out++] = ' ';
    pending = false;
    s[out++] = c;
  }
  if (pending && !trim_back && (out > 0 || !trim_front)) s[out++] = ' ';
  s.resize(out);
  return s;
}

// Strings that are not UTF-8 are compared as they always were: bytes, with
// ASCII letters folded for the case-ignore rules.
std::string bytes_form(std::string_view v, bool fold, Part part) {
  std::string s(v);
  if (fold)
    for (auto& c : s) c = ascii_lower(c);
  return squeeze(std::move(s), part);
}

// libunistring returns malloc'd buffers when no result buffer is passed, so the deleter frees them
// with std::free.
struct FreeU8 {
  void operator()(uint8_t* p) const { std::free(p); }
};

std::string string_form(std::string_view v, bool fold, Part part) {
  auto p = prepare_string(v, fold, part);
  // prepare_string also fails for valid UTF-8 holding a prohibited code point, so such a value
  // falls back to its bytes too rather than matching nothing.
  return p ? std::move(*p) : bytes_form(v, fold, part);
}

// Drops the characters that rule makes insignificant (all spaces for
// numeric strings; spaces and hyphens for telephone numbers, RFC 4518
// 2.6.2 and 2.6.3).
std::string drop_insignificant(std::string s, bool hyphens) {
  // Multi-byte sequences skipped as hyphens alongside the ASCII '-'. They are only tried at a byte
  // of 0x80 or above, where one could start.
  static constexpr std::string_view kHyphens[] = {"\xD6\x8A", "\xE2\x80\x90", "\xE2\x80\x91",
                                                  "\xE2\x88\x92"};
  size_t out = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ' || (hyphens && s[i] == '-')) continue;
    bool skip = false;
    if (hyphens && static_cast<uint8_t>(s[i]) >= 0x80)
      for (auto h : kHyphens)
        if (std::string_view(s).substr(i, h.size()) == h) {
          // Steps past the rest of the sequence; the loop's ++i takes its last byte.
          i += h.size() - 1;
          skip = true;
          break;
        }
    if (!skip) s[out++] = s[i];
  }
  s.resize(out);
  return s;
}

// " -007 " gives "-7", "-0" and "000" give "0", and "-" or "1.5" gives nullopt.
std::optional<std::string> integer_form(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  bool negative = !v.empty() && v.front() == '-';
  if (negative) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
  if (v == "0") negative = false;
  std::string out = negative ? "-" : "";
  out.append(v);
  return out;
}

// Relies on integer_form's output having no leading zeros, so a longer digit string is the larger
// magnitude. With "-12" against "-9", both are negative, "12" is longer so c is 1, and negating it
// gives -1.
int integer_order(std::string_view a, std::string_view b) {
  bool na = !a.empty() && a[0] == '-', nb = !b.empty() && b[0] == '-';
  if (na != nb) return na ? -1 : 1;
  if (na) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  int c = a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b);
  c = c < 0 ? -1 : c > 0 ? 1 : 0;
  return na ? -c : c;
}

// Days from 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March so the leap day ends the year: January and February belong to the
  // year before, and months map to 0..11 starting at March.
  y -= m <= 2;
  // Floor division by 400, so negative years fall into the era below.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 shifts the count so the origin named above is day
  // 0.
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil: the same March-based era, year-of-era and day-of-year steps, run
// backwards.
void civil_from_days(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

// A GeneralizedTime (RFC 4517 3.3.13) as the UTC time
// YYYYMMDDHHMMSS.nnnnnnnnnZ, whose byte order is the order of the times.
std::optional<std::string> time_form(std::string_view v) {
  size_t at = 0;
  // Reads exactly n digits at at into out and advances at. It fails on input that is too short or
  // on a non-digit.
  auto digits = [&](size_t n, int64_t& out) {
    if (v.size() - at < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = v[at + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    at += n;
    return true;
  };
  auto digit_next = [&] { return at < v.size() && v[at] >= '0' && v[at] <= '9'; };
  int64_t y, mo, d, h, mi = 0, s = 0;
  if (!digits(4, y) || !digits(2, mo) || !digits(2, d) || !digits(2, h)) return std::nullopt;
  // Each later field read narrows the unit, to minutes and then to seconds.
  int64_t unit = 3600;  // what a fraction is a fraction of, in seconds
  if (digit_next()) {
    if (!digits(2, mi)) return std::nullopt;
    unit = 60;
    if (digit_next()) {
      if (!digits(2, s)) return std::nullopt;
      unit = 1;
    }
  }
  int64_t frac_ns = 0;
  if (at < v.size() && (v[at] == '.' || v[at] == ',')) {
    ++at;
    if (!digit_next()) return std::nullopt;
    // The first fraction digit is worth 1e8 and each next one a tenth of that, so frac_ns is the
    // fraction in billionths of unit. Digits past the ninth add nothing.
    int64_t scale = 100000000;
    while (digit_next()) {
      frac_ns += (v[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
  }
  if (at >= v.size()) return std::nullopt;
  int64_t offset = 0;
  if (v[at] == 'Z') {
    ++at;
  } else if (v[at] == '+' || v[at] == '-') {
    int64_t sign = v[at] == '-' ? -1 : 1, oh, om = 0;
    ++at;
    // Offset minutes are read only when bytes remain, so "+01" and "+0130" both parse.
    if (!digits(2, oh) || (at < v.size() && !digits(2, om)) || oh > 23 || om > 59)
      return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (at != v.size()) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A value of 60 seconds admits a leap second. Day 29 of February passes here and is checked
  // against the year below.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 60)
    return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  // For hour-only "12.5", unit is 3600 and frac_ns is 500000000. total_ns is then 1.8e12 ns, which
  // is 1800 s, so the time becomes 12:30:00 with ns 0.
  int64_t total_ns = frac_ns * unit;
  int64_t secs =
      days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset + total_ns / 1000000000;
  int64_t ns = total_ns % 1000000000;
  // Floor division, so rem stays in 0..86399 for times before the origin.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  civil_from_days(days, y, mo, d);
  // The form's four-digit year holds only 0..9999, so a UTC shift past either edge is rejected.
  if (y < 0 || y > 9999) return std::nullopt;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld%02lld%02lld%02lld%02lld%02lld.%09lldZ",
                static_cast<long long>(y), static_cast<long long>(mo), static_cast<long long>(d),
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60), static_cast<long long>(ns));
  return std::string(buf);
}

std::optional<std::string> unique_member_form(std::string_view v) {
  // dn [ "#" BitString ], the bit string being 'bits'B (RFC 4517 3.3.21).
  size_t hash = v.rfind("#'");
  // Needs a trailing "'B" after the last "#'". When the bits are not all 0 and 1, or the text
  // before them is no DN, the whole value is parsed as a DN instead.
  if (hash != v.npos && v.size() >= hash + 3 && v.back() == 'B' && v[v.size() - 2] == '\'') {
    std::string_view bits = v.substr(hash + 2, v.size() - hash - 4);
    bool ok = bits.find_first_not_of("01") == bits.npos;
    if (ok) {
      auto dn = normalize_dn(v.substr(0, hash));
      if (dn) return *dn + "#'" + std::string(bits) + "'B";
    }
  }
  return normalize_dn(v);
}

}  // namespace

// ASCII input is mapped, folded and squeezed in one loop. At the first byte of 0x80 or above that
// work is discarded and the whole value takes the Unicode path.
std::optional<std::string> prepare_string(std::string_view v, bool fold, Part part) {
  // ASCII in one pass: NFKC and case folding of ASCII are the identity and
  // tolower.
  bool trim_front = part == Part::Whole || part == Part::Initial;
  bool trim_back = part == Part::Whole || part == Part::Final;
  std::string mapped;
  mapped.reserve(v.size());
  bool pending = false, ascii = true;
  for (char c : v) {
    auto b = static_cast<uint8_t>(c);
    if (b >= 0x80) {
      ascii = false;
      break;
    }
    // The ASCII part of the same mapping: 0x09 to 0x0D become spaces, and the other control bytes
    // and 0x7F are dropped.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      pending = true;
    } else if (c >= 0x20 && c != 0x7F) {
      if (pending && (!mapped.empty() || !trim_front)) mapped.push_back(' ');
      pending = false;
      mapped.push_back(fold ? ascii_lower(c) : c);
    }
  }
  if (ascii) {
    if (pending && !trim_back && (!mapped.empty() || !trim_front)) mapped.push_back(' ');
    return mapped;
  }
  mapped.clear();
  auto* s = reinterpret_cast<const uint8_t*>(v.data());
  // Validating first means u8_mbtouc below never meets a bad sequence, so n is at least 1 on every
  // step.
  if (u8_check(s, v.size()) != nullptr) return std::nullopt;
  for (size_t i = 0; i < v.size();) {
    ucs4_t c;
    int n = u8_mbtouc(&c, s + i, v.size() - i);
    // Mapping is tested before prohibition, so a code point dropped or made a space is never
    // rejected.
    if (in(kNothing, std::size(kNothing), c)) {
    } else if (maps_to_space(c)) {
      mapped.push_back(' ');
    } else if (prohibited(c)) {
      return std::nullopt;
    } else {
      // Copies c's own UTF-8 bytes rather than encoding it again.
      mapped.append(v.substr(i, n));
    }
    i += n;
  }
  size_t len = 0;
  auto* m = reinterpret_cast<const uint8_t*>(mapped.data());
  // With fold, case folding and NFKC happen in one call. Squeezing comes after normalisation
  // because NFKC can itself yield U+0020.
  std::unique_ptr<uint8_t, FreeU8> out(
      fold ? u8_casefold(m, mapped.size(), nullptr, UNINORM_NFKC, nullptr, &len)
           : u8_normalize(UNINORM_NFKC, m, mapped.size(), nullptr, &len));
  // Null when libunistring's conversion fails.
  if (!out) return std::nullopt;
  return squeeze(std::string(reinterpret_cast<const char*>(out.get()), len), part);
}

std::optional<std::string> prepare(Rule rule, std::string_view v, Part part) {
  switch (rule) {
    case Rule::None:
      return std::nullopt;
    case Rule::CaseIgnore:
    case Rule::CaseIgnoreIA5:
      return string_form(v, true, part);
    case Rule::CaseExact:
    case Rule::CaseExactIA5:
      return string_form(v, false, part);
    case Rule::NumericString: {
      // " 12 34 " prepares to "12 34" and drops to "1234". Any other character left over means the
      // value is not of the syntax.
      std::string s = drop_insignificant(string_form(v, false, part), false);
      if (s.find_first_not_of("0123456789") != s.npos) return std::nullopt;
      return s;
    }
    case Rule::TelephoneNumber:
      return drop_insignificant(string_form(v, true, part), true);
    case Rule::CaseIgnoreList: {
      // A substring part is folded as plain text, without splitting at '$'.
      if (part != Part::Whole) return string_form(v, true, part);
      std::string out;
      for (size_t from = 0;;) {
        size_t dollar = v.find('$', from);
        // Each line is prepared as a whole value, so spaces around '$' drop: "a $ b" gives "a$b".
        // When dollar is npos, the length is huge and substr takes the rest.
        out += string_form(v.substr(from, dollar - from), true, Part::Whole);
        if (dollar == v.npos) break;
        out.push_back('$');
        from = dollar + 1;
      }
      return out;
    }
    case Rule::Integer:
      return integer_form(v);
    case Rule::DistinguishedName:
      return normalize_dn(v);
    case Rule::UniqueMember:
      return unique_member_form(v);
    case Rule::OctetString:
    case Rule::BitString:
      return std::string(v);
    case Rule::Boolean: {
      // Folding plus Whole trimming makes "True" and " false " give "TRUE" and "FALSE".
      std::string s = bytes_form(v, true, Part::Whole);
      if (s == "true") return std::string("TRUE");
      if (s == "false") return std::string("FALSE");
      return std::nullopt;
    }
    case Rule::GeneralizedTime:
      return time_form(v);
    case Rule::ObjectIdentifier:
      return bytes_form(v, true, Part::Whole);
  }
  // Reached only for a value outside the enumerators.
  return std::nullopt;
}

int order(Rule rule, std::string_view a, std::string_view b) {
  // Integer forms vary in length, so byte order would misorder them. Other forms, such as
  // time_form's fixed width, order correctly as bytes.
  if (rule == Rule::Integer) return integer_order(a, b);
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// For "abcabc" with initial "ab", any {"c"} and final "bc": at becomes 2, "c" is found at 2 so at
// becomes 3, and the last two of the remaining three bytes are "bc", so it matches.
bool substrings_match(std::string_view v, const std::string* initial,
                      std::span<const std::string> any, const std::string* final) {
  size_t at = 0;
  if (initial) {
    if (v.substr(0, initial->size()) != *initial) return false;
    at = initial->size();
  }
  for (const auto& a : any) {
    // Each any string takes its leftmost occurrence after the previous match, which leaves the
    // most room for the rest.
    size_t p = v.find(a, at);
    if (p == std::string_view::npos) return false;
    at = p + a.size();
  }
  if (final) {
    // The final string may not overlap bytes already taken by initial or any.
    if (v.size() - at < final->size()) return false;
    if (v.substr(v.size() - final->size()) != *final) return false;
  }
  return true;
}

}  // namespace vyr
