// LDIF (RFC 2849): reading records from a stream or a string, with a count
// of the lines consumed, and writing an entry.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/hex.h"
#include "util/io.h"
#include "vyr_internal.h"

namespace vyr {

namespace {

// Bounds that keep a hostile input from taking all memory.
constexpr size_t kMaxLine = 64u << 20;        // one logical line
constexpr size_t kMaxRecordLines = 1u << 20;  // logical lines of one record
constexpr size_t kMaxUrlFile = 64u << 20;     // a value read from a file:// URL

class Source {
 public:
  virtual ~Source() = default;
  virtual int get() = 0;
  virtual void unget(int c) = 0;
};

class FileSource : public Source {
 public:
  explicit FileSource(FILE* f) : f_(f) {}
  int get() override { return getc_unlocked(f_); }
  void unget(int c) override { std::ungetc(c, f_); }

 private:
  FILE* f_;
};

class StringSource : public Source {
 public:
  explicit StringSource(const char* s) : s_(s) {}
  int get() override { return *s_ ? static_cast<unsigned char>(*s_++) : EOF; }
  void unget(int c) override {
    if (c != EOF) --s_;
  }
  const char* position() const { return s_; }

 private:
  const char* s_;
};

struct Line {
  std::string text;
  uint64_t number;  // of its first physical line
};

class Reader {
 public:
  Reader(Source& src, uint64_t& line_no, std::string& error)
      : src_(src), line_no_(line_no), error_(error) {}

  // The logical lines of the next record. False at the end of the input
  // (error empty) or on an error.
  bool record(std::vector<Line>& lines) {
    lines.clear();
    std::string l;
    // Blank lines and comments before the record.
    for (;;) {
      if (!physical(l)) return false;
      if (l.empty()) continue;
      if (l[0] == '#') {
        if (!skip_continuations()) return false;
        continue;
      }
      if (l[0] == ' ') return fail(line_no_, "a continuation line follows no line");
      break;
    }
    lines.push_back(Line{std::move(l), line_no_});
    for (;;) {
      int c = src_.get();
      if (c == EOF) return error_.empty();
      if (c == ' ') {
        std::string rest;
        // A space and then the end of the input: the record was cut off
        // inside a line, not ended.
        if (!physical(rest))
          return error_.empty() ? fail(line_no_ + 1, "the input ends inside a continuation line")
                                : false;
        if (lines.back().text.size() + rest.size() > kMaxLine)
          return fail(line_no_, "line too long");
        lines.back().text += rest;
        continue;
      }
      src_.unget(c);
      if (!physical(l)) return error_.empty();
      if (l.empty()) break;
      if (l[0] == '#') {
        // A comment inside a record; its continuations go with it.
        if (!skip_continuations()) return false;
        continue;
      }
      if (lines.size() >= kMaxRecordLines) return fail(line_no_, "record too long");
      lines.push_back(Line{std::move(l), line_no_});
    }
    skip_trailing();
    return error_.empty();
  }

  bool fail(uint64_t line, const std::string& what) {
    if (error_.empty()) error_ = "line " + std::to_string(line) + ": " + what;
    return false;
  }

 private:
  // One physical line without its end; false at the end of the input.
  bool physical(std::string& out) {
    out.clear();
    int c = src_.get();
    if (c == EOF) return false;
    while (c != EOF && c != '\n') {
      if (out.size() >= kMaxLine) return fail(line_no_ + 1, "line too long");
      out.push_back(static_cast<char>(c));
      c = src_.get();
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    ++line_no_;
    return true;
  }

  bool skip_continuations() {
    std::string l;
    for (;;) {
      int c = src_.get();
      if (c != ' ') {
        if (c != EOF) src_.unget(c);
        return error_.empty();
      }
      if (!physical(l)) return error_.empty();
    }
  }

  // Blank lines and comments after a record belong to no record: reading
  // them now lets a reader that took the last record see the end of its
  // input at once.
  void skip_trailing() {
    std::string l;
    for (;;) {
      int c = src_.get();
      if (c == EOF) return;
      src_.unget(c);
      if (c == '#') {
        physical(l);
        skip_continuations();
      } else if (c == '\n' || c == '\r') {
        physical(l);
        if (!l.empty()) {
          // A carriage return that does not end a blank line: no line of
          // LDIF starts with one.
          fail(line_no_, "a line starts with a carriage return");
          return;
        }
      } else {
        return;
      }
    }
  }

  Source& src_;
  uint64_t& line_no_;
  std::string& error_;
};

// The bytes a file:// URL names; only a regular file is read.
bool fetch_url(std::string_view url, std::string& out, std::string& why) {
  constexpr std::string_view scheme = "file://";
  if (url.substr(0, scheme.size()) != scheme) {
    why = "only file:// URLs are read";
    return false;
  }
  url.remove_prefix(scheme.size());
  if (url.substr(0, 9) == "localhost") url.remove_prefix(9);
  if (url.empty() || url[0] != '/') {
    why = "a file:// URL needs an absolute path on this host";
    return false;
  }
  std::string path;
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%') {
      int hi = i + 1 < url.size() ? util::hex_value(url[i + 1]) : -1;
      int lo = i + 2 < url.size() ? util::hex_value(url[i + 2]) : -1;
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
        why = "bad %-escape in the URL";
        return false;
      }
      path.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      path.push_back(url[i]);
    }
  }
  // Read to the end rather than by the size that stat tells: files of
  // /proc and /sys say 0 and hold more. A FIFO named here is refused
  // without waiting for a writer.
  switch (util::read_file(path.c_str(), kMaxUrlFile, out, util::file_kind::regular_only)) {
    case util::read_file_result::ok:
      return true;
    case util::read_file_result::failed:
      why = path + ": " + std::strerror(errno);
      return false;
    case util::read_file_result::not_regular:
      why = path + " is not a regular file";
      return false;
    case util::read_file_result::too_large:
      why = path + " is too large for a value (more than " + std::to_string(kMaxUrlFile >> 20) +
            " MiB)";
      return false;
  }
  return false;
}

bool valid_description(std::string_view d) {
  if (d.empty()) return false;
  size_t semi = d.find(';');
  std::string_view type = d.substr(0, semi);
  if (type.empty()) return false;
  bool oid = type[0] >= '0' && type[0] <= '9';
  for (char c : type) {
    bool ok = oid ? ((c >= '0' && c <= '9') || c == '.')
                  : ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-');
    if (!ok) return false;
  }
  if (!oid && !((type[0] >= 'a' && type[0] <= 'z') || (type[0] >= 'A' && type[0] <= 'Z')))
    return false;
  while (semi != std::string_view::npos) {
    size_t next = d.find(';', semi + 1);
    std::string_view opt =
        d.substr(semi + 1, next == std::string_view::npos ? next : next - semi - 1);
    if (opt.empty()) return false;
    for (char c : opt)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return false;
    semi = next;
  }
  return true;
}

// "description: value", "description:: base64" or "description:< URL".
bool split_line(Reader& r, const Line& line, std::string& desc, std::string& value) {
  size_t colon = line.text.find(':');
  if (colon == std::string::npos) return r.fail(line.number, "no ':' after the attribute");
  desc = line.text.substr(0, colon);
  if (!valid_description(desc))
    return r.fail(line.number, "bad attribute description '" + desc + "'");
  std::string_view rest = std::string_view(line.text).substr(colon + 1);
  char kind = !rest.empty() && (rest[0] == ':' || rest[0] == '<') ? rest[0] : 0;
  if (kind) rest.remove_prefix(1);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  if (kind == ':') {
    if (!base64_decode(rest, value))
      return r.fail(line.number, "bad base64 value of '" + desc + "'");
  } else if (kind == '<') {
    std::string why;
    if (!fetch_url(rest, value, why)) return r.fail(line.number, "value of '" + desc + "': " + why);
  } else {
    value.assign(rest);
  }
  return true;
}

vyr_ldif* parse_record(vyr_context* vyr, Reader& r, const std::vector<Line>& lines) {
  std::string desc, value;
  if (!split_line(r, lines[0], desc, value)) return nullptr;
  if (!iequals(desc, "dn")) {
    r.fail(lines[0].number, "a record must start with 'dn:'");
    return nullptr;
  }
  auto* ldif = zell_new(vyr, vyr_ldif);
  if (!ldif || !(ldif->msg = vyr_msg_new(ldif))) {
    zell_free(ldif);
    r.fail(lines[0].number, "out of memory");
    return nullptr;
  }
  vyr_message* msg = ldif->msg;
  auto failed = [&](uint64_t line, const std::string& what) -> vyr_ldif* {
    r.fail(line, what);
    zell_free(ldif);
    return nullptr;
  };
  if (!(msg->dn = parse_dn(msg, nullptr, value)))
    return failed(lines[0].number, "invalid DN '" + value + "'");
  size_t i = 1;
  while (i < lines.size()) {
    if (!split_line(r, lines[i], desc, value)) return failed(lines[i].number, "");
    if (!iequals(desc, "control")) break;
    ++i;  // controls in LDIF are read past; controls come from the caller
  }
  ldif->changetype = VYR_CHANGETYPE_NONE;
  if (i < lines.size() && iequals(desc, "changetype")) {
    static const std::pair<const char*, vyr_changetype> kTypes[] = {
        {"add", VYR_CHANGETYPE_ADD},
        {"delete", VYR_CHANGETYPE_DELETE},
        {"modify", VYR_CHANGETYPE_MODIFY},
        {"modrdn", VYR_CHANGETYPE_MODRDN},
        {"moddn", VYR_CHANGETYPE_MODRDN}};
    bool known = false;
    for (const auto& [name, type] : kTypes)
      if (value == name) {
        ldif->changetype = type;
        known = true;
      }
    if (!known) return failed(lines[i].number, "unknown changetype '" + value + "'");
    ++i;
  }
  switch (ldif->changetype) {
    case VYR_CHANGETYPE_NONE:
    case VYR_CHANGETYPE_ADD: {
      if (i == lines.size()) return failed(lines[0].number, "entry without attributes");
      // The values of one attribute go to one element, found by its name
      // in any case (as vyr_msg_add_value() would, without a scan).
      NameIndex elements;
      for (; i < lines.size(); ++i) {
        if (!split_line(r, lines[i], desc, value)) return failed(lines[i].number, "");
        auto [at, fresh] = elements.try_emplace(ascii_lower(desc), msg->num_elements);
        vyr_message_element* el =
            fresh ? msg_add_element(msg, desc, 0) : &msg->elements[at->second];
        if (!el || msg_append_value(msg, el, value) != VYR_SUCCESS)
          return failed(lines[i].number, "out of memory");
      }
      break;
    }
    case VYR_CHANGETYPE_DELETE:
      if (i != lines.size()) return failed(lines[i].number, "a delete record has no attributes");
      break;
    case VYR_CHANGETYPE_MODIFY:
      while (i < lines.size()) {
        if (!split_line(r, lines[i], desc, value)) return failed(lines[i].number, "");
        unsigned flags = iequals(desc, "add")       ? VYR_FLAG_MOD_ADD
                         : iequals(desc, "replace") ? VYR_FLAG_MOD_REPLACE
                         : iequals(desc, "delete")  ? VYR_FLAG_MOD_DELETE
                                                    : 0;
        if (!flags) return failed(lines[i].number, "add:, replace: or delete: expected");
        if (!valid_description(value))
          return failed(lines[i].number, "bad attribute description '" + value + "'");
        vyr_message_element* el = msg_add_element(msg, value, flags);
        if (!el) return failed(lines[i].number, "out of memory");
        std::string attr = value;
        uint64_t start = lines[i].number;
        for (++i;; ++i) {
          if (i == lines.size()) return failed(start, "modification not ended by '-'");
          if (lines[i].text == "-") break;
          if (!split_line(r, lines[i], desc, value)) return failed(lines[i].number, "");
          if (!iequals(desc, attr))
            return failed(lines[i].number, "'" + desc + "' in a modification of '" + attr + "'");
          if (msg_append_value(msg, el, value) != VYR_SUCCESS)
            return failed(lines[i].number, "out of memory");
        }
        ++i;
      }
      break;
    case VYR_CHANGETYPE_MODRDN: {
      const char* const kOrder[] = {"newrdn", "deleteoldrdn", "newsuperior"};
      size_t k = 0;
      for (; i < lines.size(); ++i, ++k) {
        if (!split_line(r, lines[i], desc, value)) return failed(lines[i].number, "");
        if (k >= 3 || !iequals(desc, kOrder[k]))
          return failed(lines[i].number,
                        std::string("'") + (k < 3 ? kOrder[k] : "end of record") + "' expected");
        if (k == 1 && value != "0" && value != "1")
          return failed(lines[i].number, "deleteoldrdn must be 0 or 1");
        if (vyr_msg_add_value(msg, kOrder[k], value.data(), value.size()) != VYR_SUCCESS)
          return failed(lines[i].number, "out of memory");
      }
      if (k < 2) return failed(lines[0].number, "a modrdn record needs newrdn and deleteoldrdn");
      break;
    }
  }
  return ldif;
}

// Reads one record; at the start of the input a version line may come first.
vyr_ldif* read_record(vyr_context* vyr, Source& src, uint64_t& line_no, bool at_start) {
  std::string error;
  Reader r(src, line_no, error);
  std::vector<Line> lines;
  vyr_ldif* ldif = nullptr;
  if (r.record(lines)) {
    if (at_start && lines[0].text.rfind("version:", 0) == 0) {
      std::string_view v = std::string_view(lines[0].text).substr(8);
      while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
      if (v != "1") {
        r.fail(lines[0].number, "unsupported LDIF version '" + std::string(v) + "'");
      } else {
        lines.erase(lines.begin());
        if (lines.empty() && !r.record(lines)) lines.clear();
      }
    }
    if (error.empty() && !lines.empty()) ldif = parse_record(vyr, r, lines);
  }
  if (!error.empty()) set_error(vyr, VYR_ERR_PROTOCOL_ERROR, "%s", error.c_str());
  return ldif;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// SAFE-STRING of RFC 2849, and no trailing space (which readers drop).
bool safe_string(std::string_view v) {
  if (v.empty()) return true;
  auto first = static_cast<uint8_t>(v[0]);
  if (first == ' ' || first == ':' || first == '<') return false;
  if (v.back() == ' ') return false;
  for (char ch : v) {
    auto c = static_cast<uint8_t>(ch);
    if (c == 0 || c == '\n' || c == '\r' || c >= 0x80) return false;
  }
  return true;
}

void append_folded(std::string& out, const std::string& line) {
  constexpr size_t kWidth = 76;
  size_t at = 0, width = kWidth;
  do {
    if (at) out += "\n ";
    out.append(line, at, width);
    at += width;
    width = kWidth - 1;
  } while (at < line.size());
  out.push_back('\n');
}

void append_attr(std::string& out, std::string_view name, std::string_view value) {
  constexpr size_t kWidth = 76;
  // Most lines need neither base64 nor folding: written as they are.
  if (name.size() + 2 + value.size() <= kWidth && safe_string(value)) {
    out.append(name);
    out += ": ";
    out.append(value);
    out.push_back('\n');
    return;
  }
  std::string line(name);
  if (safe_string(value)) {
    line += ": ";
    line.append(value);
  } else {
    line += ":: ";
    line += base64_encode(value);
  }
  append_folded(out, line);
}

}  // namespace

void append_ldif_dn(std::string& out, std::string_view dn, std::string_view first) {
  append_attr(out, "dn", dn);
  // A reader takes "control:" and "changetype:" lines right after the DN
  // for a change record's (RFC 2849); an entry whose first attribute bears
  // one of those names is written as an add record, whose attributes follow
  // its change type.
  if (iequals(first, "control") || iequals(first, "changetype")) out += "changetype: add\n";
}

void append_ldif_attr(std::string& out, std::string_view name, std::string_view value) {
  append_attr(out, name, value);
}

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  if (i < in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool base64_decode(std::string_view in, std::string& out) {
  out.clear();
  if (in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      const char* p = c ? std::strchr(kB64, c) : nullptr;
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      if (!p || pad) return false;
      v = (v << 6) | static_cast<uint32_t>(p - kB64);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8));
    if (pad < 1) out.push_back(static_cast<char>(v));
  }
  return true;
}

}  // namespace vyr

extern "C" {

vyr_ldif* vyr_ldif_read_file_state(vyr_context* vyr, struct vyr_ldif_read_file_state* state) {
  if (!vyr || !state || !state->f) return nullptr;
  vyr_ldif* ldif = vyr::guard(vyr, [&]() -> vyr_ldif* {
    vyr::FileSource src(state->f);
    bool at_start = state->line_no == 0;
    vyr->error.clear();
    return vyr::read_record(vyr, src, state->line_no, at_start);
  });
  // A caller that tests feof() after a null must not take a broken last
  // record for the clean end of its input.
  if (!ldif && !vyr->error.empty()) std::clearerr(state->f);
  return ldif;
}

vyr_ldif* vyr_ldif_read_string(vyr_context* vyr, const char** s) {
  return vyr::guard(vyr, [&]() -> vyr_ldif* {
    if (!vyr || !s || !*s) return nullptr;
    vyr::StringSource src(*s);
    uint64_t line_no = 0;
    vyr_ldif* ldif = vyr::read_record(vyr, src, line_no, true);
    *s = src.position();
    return ldif;
  });
}

void vyr_ldif_read_free(vyr_context*, vyr_ldif* ldif) {
  if (ldif) zell_free(ldif);
}

char* vyr_ldif_write_string(vyr_context* vyr, void* mem_ctx, const vyr_message* msg) {
  return vyr::guard(vyr, [&]() -> char* {
    if (!msg || !msg->dn) {
      vyr::set_error(vyr, VYR_ERR_INVALID_DN_SYNTAX, "the message has no DN");
      return nullptr;
    }
    std::string out;
    vyr::append_ldif_dn(out, msg->dn->linearized,
                        msg->num_elements > 0 ? msg->elements[0].name : "");
    for (unsigned i = 0; i < msg->num_elements; ++i) {
      const auto& el = msg->elements[i];
      for (unsigned k = 0; k < el.num_values; ++k)
        vyr::append_attr(out, el.name,
                         std::string_view(reinterpret_cast<const char*>(el.values[k].data),
                                          el.values[k].length));
    }
    out.push_back('\n');
    return zell_strndup(mem_ctx, out.data(), out.size());
  });
}

}  // extern "C"
