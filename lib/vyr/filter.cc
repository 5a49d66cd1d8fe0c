// Search filters (RFC 4515). Values match as fold_value() makes them: no
// schema tells case-exact attributes apart. "distinguishedName" is the
// entry's DN, matched in its normalised form.
#include "filter.h"

#include <algorithm>

namespace vyr {

namespace {

constexpr int kMaxDepth = 64;

class Parser {
 public:
  Parser(std::string_view s, std::string& error) : s_(s), error_(error) {}

  bool filter(Filter& f, int depth) {
    if (depth > kMaxDepth) return fail("filter nested too deeply");
    if (!eat('(')) return fail("'(' expected");
    if (at_end()) return fail("filter ends early");
    char c = s_[pos_];
    if (c == '&' || c == '|') {
      ++pos_;
      f.kind = c == '&' ? Filter::Kind::And : Filter::Kind::Or;
      while (!at_end() && s_[pos_] == '(') {
        f.subs.emplace_back();
        if (!filter(f.subs.back(), depth + 1)) return false;
      }
    } else if (c == '!') {
      ++pos_;
      f.kind = Filter::Kind::Not;
      f.subs.emplace_back();
      if (!filter(f.subs.back(), depth + 1)) return false;
    } else if (!item(f)) {
      return false;
    }
    if (!eat(')')) return fail("')' expected");
    return true;
  }

  bool at_end() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  bool fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " at offset " + std::to_string(pos_);
    return false;
  }

 private:
  bool eat(char c) {
    if (at_end() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  static bool attr_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ';';
  }

  // One assertion value up to a '*' or ')', escapes decoded.
  bool value(std::string& out) {
    while (!at_end() && s_[pos_] != '*' && s_[pos_] != ')') {
      char c = s_[pos_];
      if (c == '(' || c == '\0') return fail("unescaped character in a value");
      if (c == '\\') {
        int hi = pos_ + 1 < s_.size() ? hex(s_[pos_ + 1]) : -1;
        int lo = pos_ + 2 < s_.size() ? hex(s_[pos_ + 2]) : -1;
        if (hi < 0 || lo < 0) return fail("bad escape in a value");
        out.push_back(static_cast<char>(hi * 16 + lo));
        pos_ += 3;
      } else {
        out.push_back(c);
        ++pos_;
      }
    }
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool item(Filter& f) {
    size_t start = pos_;
    while (!at_end() && attr_char(s_[pos_])) ++pos_;
    f.attr.assign(s_.substr(start, pos_ - start));
    if (f.attr.empty()) return fail("attribute expected");
    if (at_end()) return fail("filter ends early");
    if (s_[pos_] == ':') return fail("extensible match is not supported");
    if (s_[pos_] == '>' || s_[pos_] == '<' || s_[pos_] == '~') {
      char op = s_[pos_++];
      if (!eat('=')) return fail("'=' expected");
      f.kind = op == '>'   ? Filter::Kind::GreaterOrEqual
               : op == '<' ? Filter::Kind::LessOrEqual
                           : Filter::Kind::Equal;  // approximate: as equality
      std::string v;
      if (!value(v)) return false;
      if (!at_end() && s_[pos_] == '*') return fail("'*' in a value");
      f.value = fold_value(v);
      return true;
    }
    if (!eat('=')) return fail("'=' expected");
    std::vector<std::string> parts;
    size_t stars = 0;
    for (;;) {
      std::string v;
      if (!value(v)) return false;
      parts.push_back(std::move(v));
      if (at_end() || s_[pos_] != '*') break;
      ++pos_;
      ++stars;
    }
    if (stars == 0) {
      f.kind = Filter::Kind::Equal;
      f.value = fold_value(parts[0]);
      return true;
    }
    if (stars == 1 && parts[0].empty() && parts[1].empty()) {
      f.kind = Filter::Kind::Present;
      return true;
    }
    f.kind = Filter::Kind::Substrings;
    f.has_initial = !parts.front().empty();
    f.initial = fold_value(parts.front());
    f.has_final = !parts.back().empty();
    f.final = fold_value(parts.back());
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
      if (parts[i].empty()) return fail("empty substring between '*'");
      f.any.push_back(fold_value(parts[i]));
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string& error_;
};

bool is_dn_attr(std::string_view a) { return iequals(a, "distinguishedName"); }

bool substrings_match(const Filter& f, std::string_view v) {
  size_t at = 0;
  if (f.has_initial) {
    if (v.substr(0, f.initial.size()) != f.initial) return false;
    at = f.initial.size();
  }
  for (const auto& a : f.any) {
    size_t p = v.find(a, at);
    if (p == std::string_view::npos) return false;
    at = p + a.size();
  }
  if (f.has_final) {
    if (v.size() - at < f.final.size()) return false;
    if (v.substr(v.size() - f.final.size()) != f.final) return false;
  }
  return true;
}

bool value_matches(const Filter& f, std::string_view raw) {
  std::string v = fold_value(raw);
  switch (f.kind) {
    case Filter::Kind::Equal:
      return v == f.value;
    case Filter::Kind::GreaterOrEqual:
      return v >= f.value;
    case Filter::Kind::LessOrEqual:
      return v <= f.value;
    case Filter::Kind::Substrings:
      return substrings_match(f, v);
    default:
      return true;
  }
}

}  // namespace

bool parse_filter(std::string_view text, Filter& out, std::string& error) {
  std::string wrapped;
  if (text.empty() || text.front() != '(') {
    wrapped.reserve(text.size() + 2);
    wrapped.push_back('(');
    wrapped.append(text);
    wrapped.push_back(')');
    text = wrapped;
  }
  error.clear();
  Parser p(text, error);
  out = Filter{};
  if (!p.filter(out, 0)) return false;
  if (!p.at_end()) return p.fail("text after the filter");
  // A DN is matched in its normalised form.
  std::vector<Filter*> todo{&out};
  while (!todo.empty()) {
    Filter* f = todo.back();
    todo.pop_back();
    for (auto& s : f->subs) todo.push_back(&s);
    if (f->kind == Filter::Kind::Equal && is_dn_attr(f->attr)) {
      void* tmp = zell_init("filter DN");
      if (vyr_dn* dn = parse_dn(tmp, nullptr, f->value)) f->value = dn->casefold;
      zell_free(tmp);
    }
  }
  return true;
}

bool filter_matches(const Filter& f, const EntryView& entry, std::string_view dn_casefold) {
  switch (f.kind) {
    case Filter::Kind::And:
      return std::all_of(f.subs.begin(), f.subs.end(),
                         [&](const Filter& s) { return filter_matches(s, entry, dn_casefold); });
    case Filter::Kind::Or:
      return std::any_of(f.subs.begin(), f.subs.end(),
                         [&](const Filter& s) { return filter_matches(s, entry, dn_casefold); });
    case Filter::Kind::Not:
      return !filter_matches(f.subs[0], entry, dn_casefold);
    default:
      break;
  }
  if (is_dn_attr(f.attr)) {
    if (f.kind == Filter::Kind::Equal) return dn_casefold == f.value;
    return value_matches(f, entry.dn);
  }
  for (const auto& a : entry.attrs) {
    if (!iequals(a.name, f.attr)) continue;
    if (f.kind == Filter::Kind::Present) return true;
    for (auto v : a.values)
      if (value_matches(f, v)) return true;
  }
  return false;
}

}  // namespace vyr
