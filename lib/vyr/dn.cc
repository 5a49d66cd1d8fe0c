// Distinguished names (RFC 4514): parsing through libldap's ldap_str2dn,
// the string form, the normalised form and the order of DNs.
#include <ldap.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "match.h"
#include "schema.h"
#include "vyr_internal.h"

namespace vyr {

namespace {

struct DnFree {
  void operator()(LDAPDN dn) const { ldap_dnfree(dn); }
};

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i) {
  auto c = static_cast<uint8_t>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return 0;
  auto c1 = static_cast<uint8_t>(s[i + 1]);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 >= 0x90))
    return 0;
  return n;
}

const char kHex[] = "0123456789ABCDEF";

// An attribute value as RFC 4514 writes it: the special characters, a
// leading '#' or space, a trailing space and anything that is not
// printable UTF-8 escaped.
void append_escaped(std::string& out, std::string_view v) {
  for (size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<uint8_t>(v[i]);
    if (std::strchr("\"+,;<>\\=", c) && c != 0) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if ((c == '#' && i == 0) || (c == ' ' && (i == 0 || i + 1 == v.size()))) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      out.push_back('\\');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c >= 0x80) {
      size_t n = utf8_length(v, i);
      if (n == 0) {
        out.push_back('\\');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.append(v.substr(i, n));
        i += n - 1;
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// The string inside a BER-encoded value of one of the string types, if the
// encoding is exactly one such element.
std::optional<std::string_view> ber_string(std::string_view ber) {
  if (ber.size() < 2) return std::nullopt;
  auto tag = static_cast<uint8_t>(ber[0]);
  if (tag != 0x04 && tag != 0x0C && tag != 0x13 && tag != 0x14 && tag != 0x16 && tag != 0x1A)
    return std::nullopt;
  size_t len = static_cast<uint8_t>(ber[1]), at = 2;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || ber.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t k = 0; k < n; ++k) len = (len << 8) | static_cast<uint8_t>(ber[2 + k]);
    at = 2 + n;
  }
  if (ber.size() - at != len) return std::nullopt;
  return ber.substr(at);
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// The DN of the RDNs from `from` on. Its strings and their pointer arrays
// share one block under the DN.
vyr_dn* make_dn(void* mem_ctx, const std::vector<std::string>& comps,
                const std::vector<std::string>& folded, size_t from) {
  size_t n = comps.size() - from, chars = 0;
  for (size_t i = from; i < comps.size(); ++i) chars += comps[i].size() + folded[i].size() + 2;
  auto* dn = zell_new(mem_ctx, vyr_dn);
  if (!dn) return nullptr;
  size_t pointers = 2 * (n + 1) * sizeof(char*);
  auto* block = static_cast<char*>(zell_size(dn, pointers + 2 * chars + 2));
  if (!block) {
    zell_free(dn);
    return nullptr;
  }
  dn->comp_num = static_cast<int>(n);
  dn->comps = reinterpret_cast<char**>(block);
  dn->folded = dn->comps + n + 1;
  char* at = block + pointers;
  // Each RDN's two forms and the two joined forms, each with a NUL.
  auto put = [&](std::string_view s) {
    char* start = at;
    std::memcpy(at, s.data(), s.size());
    at += s.size();
    *at++ = '\0';
    return start;
  };
  for (size_t i = 0; i < n; ++i) {
    dn->comps[i] = put(comps[from + i]);
    dn->folded[i] = put(folded[from + i]);
  }
  dn->comps[n] = dn->folded[n] = nullptr;
  // The joined forms: the RDNs again, the NUL after each but the last
  // turned into a comma.
  auto joined = [&](char* const* parts) {
    char* start = at;
    for (size_t i = 0; i < n; ++i) {
      if (i) at[-1] = ',';
      put(parts[i]);
    }
    if (n == 0) *at++ = '\0';
    return start;
  };
  dn->linearized = joined(dn->comps);
  dn->casefold = joined(dn->folded);
  return dn;
}

}  // namespace

std::atomic<uint64_t> name_comparisons{0};

bool iequals(std::string_view a, std::string_view b) {
  name_comparisons.fetch_add(1, std::memory_order_relaxed);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// Whether an attribute type of text has options ("cn;x=a"): libldap drops
// them, but RFC 4514 has none in an RDN, and "cn;x=a" is not "cn=a". Walks
// the types: from the start and after each unescaped ',' or '+' up to the
// '='; values are passed over with their escapes.
bool has_options(std::string_view text) {
  bool in_type = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_type) {
      if (c == ';') return true;
      if (c == '=') in_type = false;
    } else if (c == '\\') {
      ++i;
    } else if (c == ',' || c == '+') {
      in_type = true;
    }
  }
  return false;
}

// An RDN's value as its type's equality rule prepares it (an unknown type:
// as a case-ignore string). Values of types without an equality rule, DNs
// inside a DN, and values not of their type's syntax are compared as
// case-ignore strings.
std::string rdn_value(const AttrType* t, std::string_view value) {
  Rule r = t ? t->equality : Rule::CaseIgnore;
  if (r == Rule::None || r == Rule::DistinguishedName || r == Rule::UniqueMember)
    r = Rule::CaseIgnore;
  auto p = prepare(r, value);
  if (!p) p = prepare(Rule::CaseIgnore, value);  // never fails
  return std::move(*p);
}

// The normalised form of one attribute type and value pair of an RDN.
std::string folded_ava(std::string_view type, std::string_view value) {
  const AttrType* t = find_type(type);
  std::string f = t ? t->canonical : lower(type);
  f.push_back('=');
  append_escaped(f, rdn_value(t, value));
  return f;
}

bool plain_type_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Bytes that RFC 4514 writes as they are anywhere in a value, and that no
// reader takes for anything but themselves.
constexpr auto kPlainValueBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c)
    plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (char c : std::string_view(" .-_@:/'()?!*%&~")) plain[static_cast<uint8_t>(c)] = true;
  return plain;
}();

bool plain_value_char(char c) { return kPlainValueBytes[static_cast<uint8_t>(c)]; }

// folded_ava() of a plain RDN, remembered for the last few short RDNs:
// DNs read one after another mostly share their upper RDNs.
std::string recent_fold(std::string_view rdn, std::string_view type, std::string_view value) {
  constexpr size_t kRemembered = 8, kLongest = 256;
  if (rdn.size() > kLongest) return folded_ava(type, value);
  struct Fold {
    std::string rdn, folded;
  };
  thread_local std::array<Fold, kRemembered> recent;
  thread_local size_t next = 0;
  for (const auto& r : recent)
    if (!r.rdn.empty() && r.rdn == rdn) return r.folded;
  std::string f = folded_ava(type, value);
  Fold& slot = recent[next++ % kRemembered];
  slot.rdn.assign(rdn);
  slot.folded = f;
  return f;
}

}  // namespace

bool split_plain_dn(std::string_view text, std::vector<std::string>& comps,
                    std::vector<std::string>& folded) {
  if (text.empty()) return false;
  size_t rdns = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), ','));
  std::vector<std::string> c, f;
  c.reserve(rdns);
  f.reserve(rdns);
  for (size_t at = 0; at <= text.size();) {
    size_t end = std::min(text.find(',', at), text.size());
    std::string_view rdn = text.substr(at, end - at);
    size_t eq = rdn.find('=');
    if (eq == 0 || eq == rdn.npos || eq + 1 == rdn.size()) return false;
    std::string_view type = rdn.substr(0, eq), value = rdn.substr(eq + 1);
    bool letter = (type[0] >= 'a' && type[0] <= 'z') || (type[0] >= 'A' && type[0] <= 'Z');
    if (!letter || !std::all_of(type.begin(), type.end(), plain_type_char)) return false;
    if (value.front() == ' ' || value.back() == ' ' ||
        !std::all_of(value.begin(), value.end(), plain_value_char))
      return false;
    c.emplace_back(rdn);
    f.push_back(recent_fold(rdn, type, value));
    at = end + 1;
  }
  for (auto& x : c) comps.push_back(std::move(x));
  for (auto& x : f) folded.push_back(std::move(x));
  return true;
}

bool split_ldap_dn(const std::string& text, std::vector<std::string>& comps,
                   std::vector<std::string>& folded) {
  if (has_options(text)) return false;
  LDAPDN raw = nullptr;
  if (ldap_str2dn(text.c_str(), &raw, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS) return false;
  std::unique_ptr<LDAPRDN, DnFree> owner(raw);
  for (size_t r = 0; raw && raw[r]; ++r) {
    std::string comp;
    std::vector<std::string> avas;
    for (size_t a = 0; raw[r][a]; ++a) {
      const LDAPAVA* ava = raw[r][a];
      std::string_view type(ava->la_attr.bv_val, ava->la_attr.bv_len);
      std::string_view value(ava->la_value.bv_val, ava->la_value.bv_len);
      if (a) comp.push_back('+');
      comp.append(type);
      comp.push_back('=');
      std::string f;
      if (ava->la_flags & LDAP_AVA_BINARY) {
        if (value.empty()) return false;  // "#" needs at least one hex pair
        const AttrType* t = find_type(type);
        f = t ? t->canonical : lower(type);
        f.push_back('=');
        comp.push_back('#');
        for (char c : value) {
          comp.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
          comp.push_back(kHex[static_cast<uint8_t>(c) & 15]);
        }
        if (auto str = ber_string(value)) {
          append_escaped(f, rdn_value(t, *str));
        } else {
          f.push_back('#');
          f += lower(comp.substr(comp.size() - 2 * value.size()));
        }
      } else {
        append_escaped(comp, value);
        f = folded_ava(type, value);
      }
      avas.push_back(std::move(f));
    }
    // A multi-valued RDN's order carries no meaning.
    std::sort(avas.begin(), avas.end());
    std::string fr;
    for (size_t a = 0; a < avas.size(); ++a) {
      if (a) fr.push_back('+');
      fr += avas[a];
    }
    comps.push_back(std::move(comp));
    folded.push_back(std::move(fr));
  }
  return true;
}

namespace {

// The RDNs of text in string and normalised form; false if libldap refuses
// it or takes it in a form this code does not write back. The most common
// DNs are taken apart here, without libldap, and the same way.
bool split_dn(const std::string& text, std::vector<std::string>& comps,
              std::vector<std::string>& folded) {
  return split_plain_dn(text, comps, folded) || split_ldap_dn(text, comps, folded);
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(',');
    out += parts[i];
  }
  return out;
}

}  // namespace

namespace {

// split_dn(), and what libldap accepts must come back the same from the
// string written here: it is lax about some malformed input.
bool split_checked(const std::string& text, std::vector<std::string>& comps,
                   std::vector<std::string>& folded) {
  if (text.size() != std::strlen(text.c_str())) return false;
  std::vector<std::string> again_comps, again_folded;
  bool ok = split_dn(text, comps, folded);
  std::string lin = join(comps);
  if (ok && lin != text)
    ok = split_dn(lin, again_comps, again_folded) && again_comps == comps && again_folded == folded;
  return ok;
}

}  // namespace

std::optional<std::string> normalize_dn(std::string_view s) {
  std::vector<std::string> comps, folded;
  if (!split_checked(std::string(s), comps, folded)) return std::nullopt;
  return join(folded);
}

vyr_dn* parse_dn(void* mem_ctx, vyr_context* vyr, std::string_view s) {
  std::string text(s);
  if (text.size() != std::strlen(text.c_str())) {
    if (vyr) set_error(vyr, VYR_ERR_INVALID_DN_SYNTAX, "a DN cannot hold a NUL byte");
    return nullptr;
  }
  std::vector<std::string> comps, folded;
  if (!split_checked(text, comps, folded)) {
    if (vyr) set_error(vyr, VYR_ERR_INVALID_DN_SYNTAX, "invalid DN syntax: '%s'", text.c_str());
    return nullptr;
  }
  auto* dn = make_dn(mem_ctx, comps, folded, 0);
  if (!dn && vyr) set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "out of memory");
  return dn;
}

namespace {

// The RDNs of a DN this code wrote (RFC 4514 escapes: a ',' inside a value
// always follows a backslash).
std::vector<std::string> split_written(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == ',') {
      out.emplace_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  out.emplace_back(s.substr(from));
  return out;
}

}  // namespace

vyr_dn* stored_dn(void* mem_ctx, std::string_view linearized, std::string_view casefold) {
  auto comps = split_written(linearized), folded = split_written(casefold);
  if (comps.size() != folded.size()) return parse_dn(mem_ctx, nullptr, linearized);
  return make_dn(mem_ctx, comps, folded, 0);
}

vyr_dn* copy_dn(void* mem_ctx, const vyr_dn* dn) {
  std::vector<std::string> comps(dn->comps, dn->comps + dn->comp_num);
  std::vector<std::string> folded(dn->folded, dn->folded + dn->comp_num);
  return make_dn(mem_ctx, comps, folded, 0);
}

bool is_strict_ancestor(const vyr_dn* base, const vyr_dn* dn) {
  return base->comp_num < dn->comp_num &&
         vyr_dn_is_ancestor_or_self(const_cast<vyr_dn*>(base), const_cast<vyr_dn*>(dn));
}

}  // namespace vyr

extern "C" {

vyr_dn* vyr_dn_new(void* mem_ctx, vyr_context* vyr, const char* dn) {
  return vyr::guard(vyr, [&]() -> vyr_dn* {
    if (!dn) {
      if (vyr) vyr::set_error(vyr, VYR_ERR_INVALID_DN_SYNTAX, "no DN given");
      return nullptr;
    }
    return vyr::parse_dn(mem_ctx, vyr, dn);
  });
}

const char* vyr_dn_get_linearized(vyr_dn* dn) { return dn ? dn->linearized : nullptr; }

const char* vyr_dn_get_casefold(vyr_dn* dn) { return dn ? dn->casefold : nullptr; }

int vyr_dn_get_comp_num(vyr_dn* dn) { return dn ? dn->comp_num : -1; }

// From the root down, the first RDN that differs decides; a DN that runs
// out first is an ancestor of the other and sorts after it.
int vyr_dn_compare(vyr_dn* a, vyr_dn* b) {
  int na = a->comp_num, nb = b->comp_num;
  for (int i = 1; i <= na && i <= nb; ++i) {
    int c = std::strcmp(a->folded[na - i], b->folded[nb - i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return na == nb ? 0 : na > nb ? -1 : 1;
}

vyr_dn* vyr_dn_get_parent(void* mem_ctx, vyr_dn* dn) {
  return vyr::guard(nullptr, [&]() -> vyr_dn* {
    if (!dn || dn->comp_num == 0) return nullptr;
    std::vector<std::string> comps(dn->comps, dn->comps + dn->comp_num);
    std::vector<std::string> folded(dn->folded, dn->folded + dn->comp_num);
    return vyr::make_dn(mem_ctx, comps, folded, 1);
  });
}

int vyr_dn_is_ancestor_or_self(vyr_dn* base, vyr_dn* dn) {
  int nb = base->comp_num, nd = dn->comp_num;
  if (nb > nd) return 0;
  for (int i = 1; i <= nb; ++i)
    if (std::strcmp(base->folded[nb - i], dn->folded[nd - i]) != 0) return 0;
  return 1;
}

}  // extern "C"
