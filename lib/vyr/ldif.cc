// LDIF (RFC 2849): reading records from a stream or a string, with a count
// of the lines consumed, and writing an entry.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/hex.h"
#include "util/io.h"
#include "vyr_internal.h"

namespace vyr {

namespace {

// Bounds that keep a hostile input from taking all memory.
constexpr size_t kMaxLine = 64u << 20;        // one logical line
constexpr size_t kMaxRecordLines = 1u << 20;  // logical lines of one record
constexpr size_t kMaxUrlFile = 64u << 20;     // a value read from a file:// URL

// Where records are read from: a stream, or a NUL-terminated string. One
// class rather than two behind a virtual call: the reader takes its input
// a byte at a time.
class Source {
 public:
  explicit Source(FILE* f) : f_(f) {}
  explicit Source(const char* s) : s_(s) {}
  int get() {
    if (f_) return getc_unlocked(f_);
    return *s_ ? static_cast<unsigned char>(*s_++) : EOF;
  }
  void unget(int c) {
    if (f_)
      std::ungetc(c, f_);
    else if (c != EOF)
      --s_;
  }
  // How far a string was read.
  const char* position() const { return s_; }

 private:
  FILE* f_ = nullptr;
  const char* s_ = nullptr;
};

// A growing block of bytes under a zell parent: the text of a record as it
// is read, which the record's message keeps (its values are parts of it),
// or a value read from a file. util::read_file() reads into it too.
class ZellBytes {
 public:
  using value_type = char;
  explicit ZellBytes(const void* parent) : parent_(parent) {}
  ~ZellBytes() {
    if (data_) zell_free(data_);
  }
  ZellBytes(const ZellBytes&) = delete;
  ZellBytes& operator=(const ZellBytes&) = delete;

  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  char* data() { return data_; }
  char back() const { return data_[size_ - 1]; }
  void pop_back() { --size_; }
  void truncate(size_t n) { size_ = n; }
  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }
  void push_back(char c) {
    if (size_ == capacity_) grow(capacity_ + capacity_ / 2 + 512);
    data_[size_++] = c;
  }
  char* end() { return data_ + size_; }
  // Appends (read_file() appends only, at end()).
  template <class It>
  void insert(char*, It first, It last) {
    auto n = static_cast<size_t>(last - first);
    if (n > capacity_ - size_) grow(std::max(size_ + n, capacity_ + capacity_ / 2));
    std::copy(first, last, data_ + size_);
    size_ += n;
  }
  // The bytes, with a NUL after them as a vyr_val keeps, now the parent's
  // to free.
  vyr_val release() {
    if (!data_) grow(0);  // a block always has room for one more byte
    data_[size_] = 0;
    vyr_val v{reinterpret_cast<uint8_t*>(data_), size_};
    data_ = nullptr;
    size_ = capacity_ = 0;
    return v;
  }

 private:
  // Room for n bytes and one more.
  void grow(size_t n) {
    auto* p = static_cast<char*>(_zell_realloc(parent_, data_, n + 1, "LDIF text"));
    if (!p) throw std::bad_alloc();
    data_ = p;
    capacity_ = n;
  }

  const void* parent_;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A logical line of a record: where it is in the record's text, which
// holds a NUL after it.
struct Line {
  size_t at = 0;
  size_t size = 0;
  uint64_t number = 0;    // of its first physical line
  std::string_view text;  // set once the whole record is read
};

class Reader {
 public:
  Reader(Source& src, uint64_t& line_no, std::string& error)
      : src_(src), line_no_(line_no), error_(error) {}

  // The logical lines of the next record, unfolded into text one after
  // another, each followed by a NUL. False at the end of the input (error
  // empty) or on an error.
  bool record(std::vector<Line>& lines, ZellBytes& text) {
    lines.clear();
    text.clear();
    // Blank lines and comments before the record.
    for (;;) {
      if (!physical(text)) return false;
      if (text.size() == 0) continue;
      char first = text.data()[0];
      if (first == '#') {
        text.clear();
        if (!skip_continuations()) return false;
        continue;
      }
      if (first == ' ') return fail(line_no_, "a continuation line follows no line");
      break;
    }
    lines.push_back(Line{0, 0, line_no_, {}});
    bool open = true;  // the last line may still be continued
    auto close = [&] {
      if (!open) return;
      lines.back().size = text.size() - lines.back().at;
      text.push_back('\0');
      open = false;
    };
    for (;;) {
      int c = src_.get();
      if (c == EOF) {
        close();
        return finish(lines, text);
      }
      if (c == ' ' && open) {
        // A space and then the end of the input: the record was cut off
        // inside a line, not ended.
        if (!physical(text))
          return error_.empty() ? fail(line_no_ + 1, "the input ends inside a continuation line")
                                : false;
        if (text.size() - lines.back().at > kMaxLine) return fail(line_no_, "line too long");
        continue;
      }
      src_.unget(c);
      close();
      size_t start = text.size();
      if (!physical(text)) return finish(lines, text);
      if (text.size() == start) break;
      if (text.data()[start] == '#') {
        // A comment inside a record; its continuations go with it.
        text.truncate(start);
        if (!skip_continuations()) return false;
        continue;
      }
      if (lines.size() >= kMaxRecordLines) return fail(line_no_, "record too long");
      lines.push_back(Line{start, 0, line_no_, {}});
      open = true;
    }
    skip_trailing();
    return finish(lines, text);
  }

  bool fail(uint64_t line, const std::string& what) {
    if (error_.empty()) error_ = "line " + std::to_string(line) + ": " + what;
    return false;
  }

 private:
  // Points the lines into the text, which no longer moves.
  bool finish(std::vector<Line>& lines, ZellBytes& text) {
    for (auto& l : lines) l.text = std::string_view(text.data() + l.at, l.size);
    return error_.empty();
  }

  // Appends one physical line without its end to out; false at the end of
  // the input.
  // The bytes go through a small array of its own on the way, which
  // nothing else can alias: the loop keeps its state in registers.
  template <class Buffer>
  bool physical(Buffer& out) {
    int c = src_.get();
    if (c == EOF) return false;
    char chunk[256];
    size_t n = 0, length = 0;
    while (c != EOF && c != '\n') {
      if (length >= kMaxLine) return fail(line_no_ + 1, "line too long");
      chunk[n++] = static_cast<char>(c);
      ++length;
      if (n == sizeof chunk) {
        out.insert(out.end(), chunk, chunk + n);
        n = 0;
      }
      c = src_.get();
    }
    out.insert(out.end(), chunk, chunk + n);
    if (length > 0 && out.back() == '\r') out.pop_back();
    ++line_no_;
    return true;
  }

  bool skip_continuations() {
    for (;;) {
      int c = src_.get();
      if (c != ' ') {
        if (c != EOF) src_.unget(c);
        return error_.empty();
      }
      scratch_.clear();
      if (!physical(scratch_)) return error_.empty();
    }
  }

  // Blank lines and comments after a record belong to no record: reading
  // them now lets a reader that took the last record see the end of its
  // input at once.
  void skip_trailing() {
    for (;;) {
      int c = src_.get();
      if (c == EOF) return;
      src_.unget(c);
      scratch_.clear();
      if (c == '#') {
        physical(scratch_);
        skip_continuations();
      } else if (c == '\n' || c == '\r') {
        physical(scratch_);
        if (!scratch_.empty()) {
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

  std::string scratch_;  // comments and blank lines read past
  Source& src_;
  uint64_t& line_no_;
  std::string& error_;
};

// The path that a file:// URL names.
bool url_path(std::string_view url, std::string& path, std::string& why) {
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
  for (size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%') {
      int byte = i + 2 < url.size() ? util::hex_byte(url[i + 1], url[i + 2]) : -1;
      if (byte <= 0) {
        why = "bad %-escape in the URL";
        return false;
      }
      path.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      path.push_back(url[i]);
    }
  }
  return true;
}

// The bytes a file:// URL names, read into a block under parent; only a
// regular file is read.
bool fetch_url(std::string_view url, const void* parent, vyr_val& out, std::string& why) {
  std::string path;
  if (!url_path(url, path, why)) return false;
  ZellBytes bytes(parent);
  // Read to the end rather than by the size that stat tells: files of
  // /proc and /sys say 0 and hold more. A FIFO named here is refused
  // without waiting for a writer.
  util::read_file_result result;
  try {
    result = util::read_file(path.c_str(), kMaxUrlFile, bytes, util::file_kind::regular_only);
  } catch (const std::bad_alloc&) {
    why = path + ": out of memory";
    return false;
  }
  switch (result) {
    case util::read_file_result::ok:
      out = bytes.release();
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

// A line "description: value", "description:: base64" or "description:<
// URL" taken apart, the parts still in the line.
struct Field {
  std::string_view desc;
  char kind = 0;          // 0 for a plain value, ':' for base64, '<' for a URL
  std::string_view text;  // the value as written
  uint64_t line = 0;
};

bool split_line(Reader& r, const Line& line, Field& f) {
  std::string_view text = line.text;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return r.fail(line.number, "no ':' after the attribute");
  f.desc = text.substr(0, colon);
  f.line = line.number;
  if (!valid_description(f.desc))
    return r.fail(line.number, "bad attribute description '" + std::string(f.desc) + "'");
  std::string_view rest = text.substr(colon + 1);
  f.kind = !rest.empty() && (rest[0] == ':' || rest[0] == '<') ? rest[0] : 0;
  if (f.kind) rest.remove_prefix(1);
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  f.text = rest;
  return true;
}

// The field's value, decoded or read, as a block under parent (for a
// message, the one copy of it that the record keeps); a plain value is
// copied from the line.
bool field_value(Reader& r, const Field& f, const void* parent, vyr_val& out) {
  if (f.kind == '<') {
    std::string why;
    return fetch_url(f.text, parent, out, why) ||
           r.fail(f.line, "value of '" + std::string(f.desc) + "': " + why);
  }
  // The value stays in the record's text, which holds a NUL after every
  // line; base64 is decoded where it stands (the bytes take less room
  // than their text).
  auto* data = const_cast<char*>(f.text.data());
  size_t size = f.text.size();
  if (f.kind == ':') {
    auto n = util::base64_decode(f.text, data);
    if (!n) return r.fail(f.line, "bad base64 value of '" + std::string(f.desc) + "'");
    size = *n;
    data[size] = 0;
  }
  out = vyr_val{reinterpret_cast<uint8_t*>(data), size};
  return true;
}

// The field's value as a string, for the short values that say what the
// record is (its DN, change type and the names of a modification).
bool field_text(Reader& r, const Field& f, std::string& out) {
  if (f.kind == ':') {
    return util::base64_decode(f.text, out) ||
           r.fail(f.line, "bad base64 value of '" + std::string(f.desc) + "'");
  }
  if (f.kind == '<') {
    // Read as any value, then copied: these values are short.
    vyr_val v;
    if (!field_value(r, f, nullptr, v)) return false;
    out.assign(reinterpret_cast<const char*>(v.data), v.length);
    zell_free(v.data);
    return true;
  }
  out.assign(f.text);
  return true;
}

// Appends the field's value to el of msg.
bool append_field(Reader& r, const Field& f, vyr_message* msg, vyr_message_element* el) {
  vyr_val v;
  if (!field_value(r, f, msg, v)) return false;
  return msg_share_value(msg, el, v) == VYR_SUCCESS || r.fail(f.line, "out of memory");
}

// The grammars of the records' bodies, from lines[i] on. Each returns false
// after telling the reader why (the reader keeps the first reason it is
// told, the most precise one).

// Attributes of an entry or an add record.
bool parse_attributes(Reader& r, const std::vector<Line>& lines, size_t i, vyr_message* msg) {
  if (i == lines.size()) return r.fail(lines[0].number, "entry without attributes");
  // The values of one attribute go to one element, found by its name in
  // any case (as vyr_msg_add_value() would, without a scan).
  NameIndex elements;
  // Room for an element per line (the most the record can have) up to a
  // usual entry's count; past that the array grows as it fills.
  size_t room = std::min<size_t>(lines.size() - i, 64);
  if (!msg->elements && !(msg->elements = zell_array(msg, vyr_message_element, room)))
    return r.fail(lines[i].number, "out of memory");
  Field f;
  for (; i < lines.size(); ++i) {
    if (!split_line(r, lines[i], f)) return false;
    auto [at, fresh] = elements.try_emplace(ascii_lower(f.desc), msg->num_elements);
    // The name ends where the line's ':' was: it stays in the record's text.
    const_cast<char*>(f.desc.data())[f.desc.size()] = '\0';
    vyr_message_element* el =
        fresh ? msg_add_element_named(msg, f.desc.data(), 0) : &msg->elements[at->second];
    if (!el) return r.fail(lines[i].number, "out of memory");
    if (!append_field(r, f, msg, el)) return false;
  }
  return true;
}

bool parse_delete(Reader& r, const std::vector<Line>& lines, size_t i) {
  return i == lines.size() || r.fail(lines[i].number, "a delete record has no attributes");
}

// "add:", "replace:" or "delete:" and an attribute, its values, "-".
bool parse_modify(Reader& r, const std::vector<Line>& lines, size_t i, vyr_message* msg) {
  Field f;
  std::string attr;
  while (i < lines.size()) {
    if (!split_line(r, lines[i], f)) return false;
    unsigned flags = iequals(f.desc, "add")       ? VYR_FLAG_MOD_ADD
                     : iequals(f.desc, "replace") ? VYR_FLAG_MOD_REPLACE
                     : iequals(f.desc, "delete")  ? VYR_FLAG_MOD_DELETE
                                                  : 0;
    if (!flags) return r.fail(lines[i].number, "add:, replace: or delete: expected");
    if (!field_text(r, f, attr)) return false;
    if (!valid_description(attr))
      return r.fail(lines[i].number, "bad attribute description '" + attr + "'");
    vyr_message_element* el = msg_add_element(msg, attr, flags);
    if (!el) return r.fail(lines[i].number, "out of memory");
    uint64_t start = lines[i].number;
    for (++i;; ++i) {
      if (i == lines.size()) return r.fail(start, "modification not ended by '-'");
      if (lines[i].text == "-") break;
      if (!split_line(r, lines[i], f)) return false;
      if (!iequals(f.desc, attr))
        return r.fail(lines[i].number,
                      "'" + std::string(f.desc) + "' in a modification of '" + attr + "'");
      if (!append_field(r, f, msg, el)) return false;
    }
    ++i;
  }
  return true;
}

// "newrdn:", "deleteoldrdn:" and an optional "newsuperior:", in that order.
bool parse_modrdn(Reader& r, const std::vector<Line>& lines, size_t i, vyr_message* msg) {
  const char* const kOrder[] = {"newrdn", "deleteoldrdn", "newsuperior"};
  size_t k = 0;
  Field f;
  std::string value;
  for (; i < lines.size(); ++i, ++k) {
    if (!split_line(r, lines[i], f)) return false;
    if (k >= 3 || !iequals(f.desc, kOrder[k]))
      return r.fail(lines[i].number,
                    std::string("'") + (k < 3 ? kOrder[k] : "end of record") + "' expected");
    if (!field_text(r, f, value)) return false;
    if (k == 1 && value != "0" && value != "1")
      return r.fail(lines[i].number, "deleteoldrdn must be 0 or 1");
    if (vyr_msg_add_value(msg, kOrder[k], value.data(), value.size()) != VYR_SUCCESS)
      return r.fail(lines[i].number, "out of memory");
  }
  return k >= 2 || r.fail(lines[0].number, "a modrdn record needs newrdn and deleteoldrdn");
}

// The change type named in lines[i], if that line gives one (else NONE,
// and i stays).
bool parse_changetype(Reader& r, const std::vector<Line>& lines, size_t& i, vyr_changetype& type) {
  type = VYR_CHANGETYPE_NONE;
  Field f;
  if (i == lines.size()) return true;
  if (!split_line(r, lines[i], f)) return false;
  if (!iequals(f.desc, "changetype")) return true;
  static const std::pair<std::string_view, vyr_changetype> kTypes[] = {
      {"add", VYR_CHANGETYPE_ADD},
      {"delete", VYR_CHANGETYPE_DELETE},
      {"modify", VYR_CHANGETYPE_MODIFY},
      {"modrdn", VYR_CHANGETYPE_MODRDN},
      {"moddn", VYR_CHANGETYPE_MODRDN}};
  std::string name;
  if (!field_text(r, f, name)) return false;
  for (const auto& [known, t] : kTypes)
    if (name == known) {
      type = t;
      ++i;
      return true;
    }
  return r.fail(lines[i].number, "unknown changetype '" + name + "'");
}

// A record: its DN, controls (read past: controls come from the caller),
// change type and the body of that type.
bool parse_record(Reader& r, const std::vector<Line>& lines, vyr_ldif* ldif) {
  Field f;
  if (!split_line(r, lines[0], f)) return false;
  if (!iequals(f.desc, "dn")) return r.fail(lines[0].number, "a record must start with 'dn:'");
  std::string dn;
  if (!field_text(r, f, dn)) return false;
  vyr_message* msg = ldif->msg;
  if (!(msg->dn = parse_dn(msg, nullptr, dn)))
    return r.fail(lines[0].number, "invalid DN '" + dn + "'");
  size_t i = 1;
  for (; i < lines.size(); ++i) {
    if (!split_line(r, lines[i], f)) return false;
    if (!iequals(f.desc, "control")) break;
  }
  vyr_changetype type;
  if (!parse_changetype(r, lines, i, type)) return false;
  ldif->changetype = type;
  switch (type) {
    case VYR_CHANGETYPE_NONE:
    case VYR_CHANGETYPE_ADD:
      return parse_attributes(r, lines, i, msg);
    case VYR_CHANGETYPE_DELETE:
      return parse_delete(r, lines, i);
    case VYR_CHANGETYPE_MODIFY:
      return parse_modify(r, lines, i, msg);
    case VYR_CHANGETYPE_MODRDN:
      return parse_modrdn(r, lines, i, msg);
  }
  return false;
}

// Reads one record; at the start of the input a version line may come first.
// The record's message keeps the record's text, which its values are parts
// of.
vyr_ldif* read_record(vyr_context* vyr, Source& src, uint64_t& line_no, bool at_start) {
  std::string error;
  Reader r(src, line_no, error);
  auto* ldif = zell_new(vyr, vyr_ldif);
  if (!ldif || !(ldif->msg = vyr_msg_new(ldif))) {
    zell_free(ldif);
    set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "out of memory");
    return nullptr;
  }
  bool ok = false;
  try {
    ZellBytes text(ldif->msg);
    std::vector<Line> lines;
    if (r.record(lines, text)) {
      if (at_start && lines[0].text.starts_with("version:")) {
        std::string_view v = lines[0].text.substr(8);
        while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
        if (v != "1") {
          r.fail(lines[0].number, "unsupported LDIF version '" + std::string(v) + "'");
        } else {
          lines.erase(lines.begin());
          if (lines.empty() && !r.record(lines, text)) lines.clear();
        }
      }
      ok = error.empty() && !lines.empty() && parse_record(r, lines, ldif);
    }
    if (ok) text.release();
  } catch (...) {
    zell_free(ldif);
    throw;
  }
  if (!error.empty()) set_error(vyr, VYR_ERR_PROTOCOL_ERROR, "%s", error.c_str());
  if (ok) return ldif;
  zell_free(ldif);
  return nullptr;
}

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
    line += util::base64_encode(value);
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

}  // namespace vyr

extern "C" {

vyr_ldif* vyr_ldif_read_file_state(vyr_context* vyr, struct vyr_ldif_read_file_state* state) {
  if (!vyr || !state || !state->f) return nullptr;
  vyr_ldif* ldif = vyr::guard(vyr, [&]() -> vyr_ldif* {
    vyr::Source src(state->f);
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
    vyr::Source src(*s);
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
