// Search filters (RFC 4515). An assertion names an attribute description:
// it tests the values of that type, of its subtypes and of descriptions
// with more options, by the type's matching rule for the kind of assertion
// (match.h); without that rule it is Undefined. "distinguishedName" is the
// entry's own DN, matched in its normalised form.
#include "filter.h"

#include <algorithm>

#include "util/hex.h"

namespace vyr {

namespace {

// Depth 0 is the outermost filter, so 65 nested levels parse and a 66th fails.
constexpr int kMaxDepth = 64;

// Recursive descent over the text with a single cursor. Errors go into the caller's string, which
// the parser holds by reference.
class Parser {
 public:
  Parser(std::string_view s, std::string& error) : s_(s), error_(error) {}

  // '&' and '|' take zero or more subfilters, so "(&)" parses with no subs, while '!' takes
  // exactly one.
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
  // Only the first failure is kept, with the cursor offset at that point; later calls leave the
  // message alone. It always returns false so callers can `return fail(...)`.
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
    // Stops at '*', ')' or the end of the text without consuming it. An escape is a backslash and
    // two hex digits, e.g. "\2a" adds a literal '*'. The bound check makes sure both digits exist.
    while (!at_end() && s_[pos_] != '*' && s_[pos_] != ')') {
      char c = s_[pos_];
      if (c == '(' || c == '\0') return fail("unescaped character in a value");
      if (c == '\\') {
        int byte = pos_ + 2 < s_.size() ? util::hex_byte(s_[pos_ + 1], s_[pos_ + 2]) : -1;
        if (byte < 0) return fail("bad escape in a value");
        out.push_back(static_cast<char>(byte));
        pos_ += 3;
      } else {
        out.push_back(c);
        ++pos_;
      }
    }
    return true;
  }

  // '.' and ';' count as attribute characters, so OIDs and options are read as part of the
  // attribute.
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
      // An ordering value cannot contain '*': value() stops at it, and the star is refused here.
      if (!at_end() && s_[pos_] == '*') return fail("'*' in a value");
      f.value = std::move(v);
      return true;
    }
    if (!eat('=')) return fail("'=' expected");
    std::vector<std::string> parts;
    size_t stars = 0;
    // Splits the text after '=' at each unescaped '*'. "cn=a" gives ["a"] and Equal, and "cn="
    // gives an Equal with an empty value.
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
      f.value = std::move(parts[0]);
      return true;
    }
    // Only a lone "*" is Present. "cn=a*b*c" gives initial a, any [b], final c, while "cn=**"
    // fails on its empty middle part.
    if (stars == 1 && parts[0].empty() && parts[1].empty()) {
      f.kind = Filter::Kind::Present;
      return true;
    }
    f.kind = Filter::Kind::Substrings;
    f.has_initial = !parts.front().empty();
    f.initial = std::move(parts.front());
    f.has_final = !parts.back().empty();
    f.final = std::move(parts.back());
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
      if (parts[i].empty()) return fail("empty substring between '*'");
      f.any.push_back(std::move(parts[i]));
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string& error_;
};

// Fills in what the assertion's type and rule make of its values.
void resolve(Filter& f) {
  // Parses the description, marks the DN pseudo-attribute, and prepares each assertion value with
  // the rule that fits the kind. Present and composite kinds get no rule.
  static const AttrType* const kDnType = find_type("distinguishedName");
  f.desc = AttrDesc(f.attr);
  f.is_dn = f.desc.type == kDnType;
  // A value that cannot be prepared stays as it was and marks the whole assertion Undefined.
  auto prep = [&f](std::string& v, Part part) {
    auto p = prepare(f.rule, v, part);
    if (p)
      v = std::move(*p);
    else
      f.undefined = true;
  };
  switch (f.kind) {
    case Filter::Kind::Equal:  // approximate match too: as equality
      f.rule = f.desc.equality();
      prep(f.value, Part::Whole);
      break;
    case Filter::Kind::GreaterOrEqual:
    case Filter::Kind::LessOrEqual:
      f.rule = f.desc.ordering();
      prep(f.value, Part::Whole);
      break;
    case Filter::Kind::Substrings:
      f.rule = f.desc.substrings();
      if (f.has_initial) prep(f.initial, Part::Initial);
      for (auto& a : f.any) prep(a, Part::Any);
      if (f.has_final) prep(f.final, Part::Final);
      break;
    default:
      break;
  }
}

// Whether the prepared stored value v makes the assertion true.
bool value_matches(const Filter& f, std::string_view v) {
  // Equality compares prepared bytes. Ordering uses the sign of order(rule, stored, asserted).
  // Present never reaches here.
  switch (f.kind) {
    case Filter::Kind::Equal:
      return v == f.value;
    case Filter::Kind::GreaterOrEqual:
      return order(f.rule, v, f.value) >= 0;
    case Filter::Kind::LessOrEqual:
      return order(f.rule, v, f.value) <= 0;
    case Filter::Kind::Substrings:
      return substrings_match(v, f.has_initial ? &f.initial : nullptr, f.any,
                              f.has_final ? &f.final : nullptr);
    default:
      return false;
  }
}

}  // namespace

bool parse_filter(std::string_view text, Filter& out, std::string& error) {
  std::string wrapped;
  // A bare "cn=a" is read as "(cn=a)". text then views `wrapped`, which lives to the end of the
  // function.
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
  // For example, "(a=b)(c=d)" stops here with the offset at 5.
  if (!p.at_end()) return p.fail("text after the filter");
  // Resolves every leaf without recursion. Parsing is over, so no subs vector grows and the
  // stacked pointers stay valid.
  std::vector<Filter*> todo{&out};
  while (!todo.empty()) {
    Filter* f = todo.back();
    todo.pop_back();
    for (auto& s : f->subs) todo.push_back(&s);
    if (f->kind != Filter::Kind::And && f->kind != Filter::Kind::Or && f->kind != Filter::Kind::Not)
      resolve(*f);
  }
  return true;
}

// Three-valued logic. In And, a False returns at once, and otherwise any Undefined makes the
// result Undefined; Or mirrors this. Not swaps True and False and keeps Undefined. For example,
// with a Undefined, (&(a=1)(b=2)) is Undefined when b is True and False when b is False.
Truth evaluate(const Filter& f, const EntryView& entry, std::string_view dn_casefold) {
  switch (f.kind) {
    case Filter::Kind::And: {
      Truth t = Truth::True;
      for (const auto& s : f.subs) {
        Truth r = evaluate(s, entry, dn_casefold);
        if (r == Truth::False) return Truth::False;
        if (r == Truth::Undefined) t = Truth::Undefined;
      }
      return t;
    }
    case Filter::Kind::Or: {
      Truth t = Truth::False;
      for (const auto& s : f.subs) {
        Truth r = evaluate(s, entry, dn_casefold);
        if (r == Truth::True) return Truth::True;
        if (r == Truth::Undefined) t = Truth::Undefined;
      }
      return t;
    }
    case Filter::Kind::Not: {
      Truth r = evaluate(f.subs[0], entry, dn_casefold);
      return r == Truth::Undefined ? r : r == Truth::True ? Truth::False : Truth::True;
    }
    default:
      break;
  }
  if (f.kind == Filter::Kind::Present) {
    // Present on distinguishedName is True for every entry.
    if (f.is_dn) return Truth::True;
    for (const auto& a : entry.attrs)
      if (f.desc.describes(a.name)) return Truth::True;
    return Truth::False;
  }
  // Checked after Present, which has no prepared values, so an unpreparable assertion is Undefined
  // only for the comparing kinds.
  if (f.undefined) return Truth::Undefined;
  // The DN pseudo-attribute compares against the entry's normalised DN, never against its stored
  // attributes.
  if (f.is_dn) return value_matches(f, dn_casefold) ? Truth::True : Truth::False;
  for (const auto& a : entry.attrs) {
    if (!f.desc.describes(a.name)) continue;
    for (auto v : a.values) {
      // Stored values are prepared with the assertion's rule. A stored value that cannot be
      // prepared is skipped; it does not make the result Undefined.
      auto p = prepare(f.rule, v);
      if (p && value_matches(f, *p)) return Truth::True;
    }
  }
  return Truth::False;
}

}  // namespace vyr
