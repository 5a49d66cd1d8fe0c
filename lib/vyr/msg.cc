// Messages (an entry's DN and attributes), their normal form, and the
// stored form of an entry.
#include <cstring>
#include <forward_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "layout.h"
#include "match.h"
#include "schema.h"
#include "vyr_internal.h"

namespace vyr {

namespace {

std::string_view value_view(const vyr_val& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data), v.length);
}

// Room in the zell array at ptr for one more element after count of them:
// the array grows by half of itself at a time, so that n appends copy it
// only O(n) bytes all told (its block's size tells its room).
template <class T>
T* room_for_one_more(const void* parent, T* ptr, unsigned count) {
  if (ptr && zell_get_size(ptr) >= (size_t{count} + 1) * sizeof(T)) return ptr;
  size_t want = size_t{count} + count / 2 + 4;
  return zell_realloc_array(parent, ptr, T, want);
}

}  // namespace

std::string ascii_lower(std::string_view name) {
  std::string out(name);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

vyr_message_element* msg_add_element(vyr_message* msg, std::string_view name, unsigned int flags) {
  const char* copy = zell_strndup(msg, name.data(), name.size());
  return copy ? msg_add_element_named(msg, copy, flags) : nullptr;
}

vyr_message_element* msg_add_element_named(vyr_message* msg, const char* name, unsigned int flags) {
  auto* grown = room_for_one_more(msg, msg->elements, msg->num_elements);
  if (!grown) return nullptr;
  msg->elements = grown;
  vyr_message_element* el = &grown[msg->num_elements++];
  *el = vyr_message_element{flags, name, 0, nullptr};
  return el;
}

int msg_append_value(vyr_message* msg, vyr_message_element* el, std::string_view value) {
  auto* grown = room_for_one_more(msg, el->values, el->num_values);
  if (!grown) return VYR_ERR_OPERATIONS_ERROR;
  el->values = grown;
  // The copy keeps a NUL after the bytes, as vyr_val promises.
  auto* data = static_cast<uint8_t*>(zell_size(msg, value.size() + 1));
  if (!data) return VYR_ERR_OPERATIONS_ERROR;
  if (!value.empty()) std::memcpy(data, value.data(), value.size());
  el->values[el->num_values++] = vyr_val{data, value.size()};
  return VYR_SUCCESS;
}

int msg_share_value(vyr_message* msg, vyr_message_element* el, vyr_val value) {
  auto* grown = room_for_one_more(msg, el->values, el->num_values);
  if (!grown) return VYR_ERR_OPERATIONS_ERROR;
  el->values = grown;
  el->values[el->num_values++] = value;
  return VYR_SUCCESS;
}

namespace {

// What decides whether two values of an attribute are the same: the form
// its equality rule prepares, or the bytes where it has none or the value
// is not of its syntax.
std::string value_key(Rule rule, std::string_view v) {
  auto p = prepare(rule, v);
  std::string key = p ? "=" : "#";
  key += p ? std::string_view(*p) : v;
  return key;
}

// A hash of value_key(rule, v), made without keeping a copy of the value
// where it is compared as it is: values may be large.
size_t value_hash(Rule rule, std::string_view v) {
  auto p = prepare(rule, v);
  return p ? std::hash<std::string>{}(*p) * 2 + 1 : std::hash<std::string_view>{}(v)*2;
}

// The equality rule of an attribute description's type.
Rule equality_of(std::string_view name) {
  const AttrType* t = find_type(name.substr(0, name.find(';')));
  return t ? t->equality : Rule::CaseIgnore;
}

// Up to this many values are told apart by their hashes in a list, above
// it in a hash table.
constexpr unsigned kFewValues = 16;

// The index of a value that repeats an earlier one, or -1. Values are told
// apart by hashes first, so that no more than one value's prepared form
// is held at a time; equal hashes are checked on the values.
int duplicate_value(const vyr_message_element& el) {
  if (el.num_values < 2) return -1;
  Rule rule = equality_of(el.name);
  auto same = [&](unsigned a, unsigned b) {
    return value_key(rule, value_view(el.values[a])) == value_key(rule, value_view(el.values[b]));
  };
  if (el.num_values <= kFewValues) {
    size_t hashes[kFewValues];
    for (unsigned i = 0; i < el.num_values; ++i) {
      hashes[i] = value_hash(rule, value_view(el.values[i]));
      for (unsigned k = 0; k < i; ++k)
        if (hashes[k] == hashes[i] && same(i, k)) return static_cast<int>(i);
    }
    return -1;
  }
  std::unordered_multimap<size_t, unsigned> seen;
  seen.reserve(el.num_values);
  for (unsigned i = 0; i < el.num_values; ++i) {
    size_t h = value_hash(rule, value_view(el.values[i]));
    auto [from, to] = seen.equal_range(h);
    for (auto it = from; it != to; ++it)
      if (same(i, it->second)) return static_cast<int>(i);
    seen.emplace(h, i);
  }
  return -1;
}

// The keys under which normal form merges elements: one for all elements
// that name the same type with the same options and, in a modify record,
// the same operation. An element of a known type without options outside
// a modify record, the usual one, is keyed by its type's OID as the schema
// keeps it; any other by its flags and desc_key(), kept here.
class ElementKeys {
 public:
  std::string_view key(std::string_view name, unsigned flags) {
    if (flags == 0) {
      const AttrType* t = name.find(';') == name.npos ? find_type(name) : nullptr;
      if (!t) {
        AttrDesc d(name, false);
        if (d.type && d.options.empty()) t = d.type;
      }
      if (t) return t->oid;
    }
    // With the ':' no such key is an OID.
    return others_.emplace_front(std::to_string(flags) + ":" + desc_key(name));
  }

 private:
  std::forward_list<std::string> others_;
};

// Elements by their keys; each comparison of keys counts as one of names.
using ElementIndex = std::unordered_map<std::string_view, unsigned, NameKeyHash, NameKeyEqual>;

}  // namespace

bool is_normal(const vyr_message* msg) {
  if (!msg || !msg->dn) return false;
  ElementKeys keys;
  ElementIndex seen;
  for (unsigned i = 0; i < msg->num_elements; ++i) {
    const auto& el = msg->elements[i];
    if (!el.name || el.num_values == 0) return false;
    for (const char* c = el.name; *c; ++c)
      if (*c >= 'A' && *c <= 'Z') return false;
    if (!seen.try_emplace(keys.key(el.name, el.flags), i).second) return false;
    if (duplicate_value(el) >= 0) return false;
  }
  return true;
}

namespace {

// Walks what is_normal() reads of msg (its elements' flags, names and
// values) as one string of bytes, framed so that no two messages give the
// same string: each piece goes to put(bytes, size), which returns false to
// stop the walk. Returns whether the walk ran to its end.
template <class Put>
bool walk_normal_key(const vyr_message* msg, Put&& put) {
  auto number = [&](uint64_t v) { return put(&v, sizeof v); };
  if (!number(msg->num_elements)) return false;
  for (unsigned i = 0; i < msg->num_elements; ++i) {
    const auto& el = msg->elements[i];
    std::string_view name = el.name ? el.name : "";
    if (!number(el.flags) || !number(el.name ? name.size() : UINT64_MAX) ||
        !put(name.data(), name.size()) || !number(el.num_values))
      return false;
    for (unsigned k = 0; k < el.num_values; ++k)
      if (!number(el.values[k].length) || !put(el.values[k].data, el.values[k].length))
        return false;
  }
  return true;
}

// The length of that string, or more than kMaxNormalKey.
size_t normal_key_size(const vyr_message* msg) {
  size_t size = 0;
  walk_normal_key(msg, [&](const void*, size_t n) {
    size += n;
    return size <= kMaxNormalKey;
  });
  return size;
}

}  // namespace

bool normal_key(const vyr_message* msg, std::string& out) {
  size_t size = normal_key_size(msg);
  if (size > kMaxNormalKey) {
    // A large message is not worth its copy.
    if (out.capacity() > kMaxNormalKey) std::string().swap(out);
    out.clear();
    return false;
  }
  out.resize(size);
  char* at = out.data();
  walk_normal_key(msg, [&](const void* p, size_t n) {
    if (n) std::memcpy(at, p, n);
    at += n;
    return true;
  });
  return true;
}

bool known_normal(vyr_context* vyr, const vyr_message* msg) {
  if (!vyr || !msg || !msg->dn || vyr->last_normal.empty()) return false;
  std::string_view rest = vyr->last_normal;
  bool same = walk_normal_key(msg, [&](const void* p, size_t n) {
    if (rest.size() < n || (n && std::memcmp(rest.data(), p, n) != 0)) return false;
    rest.remove_prefix(n);
    return true;
  });
  return same && rest.empty();
}

EntryRecord::EntryRecord(uint64_t id, const vyr_message& msg) {
  // The framing (id, lengths, DN, names) is gathered in one string, sized
  // first so that the parts may point into it; the values stay where they
  // are, and libkiv writes the record from them.
  std::string_view dn = msg.dn->linearized;
  size_t frame = 8 + 4 + dn.size() + 4, parts = 1;
  for (unsigned i = 0; i < msg.num_elements; ++i) {
    frame += 4 + std::strlen(msg.elements[i].name) + 4 + 4 * msg.elements[i].num_values;
    parts += 2 * msg.elements[i].num_values + 1;
  }
  frame_.reserve(frame);
  parts_.reserve(parts);
  size_t from = 0;
  // The framing written since the last value becomes a part of its own.
  auto cut = [&] {
    parts_.emplace_back(frame_.data() + from, frame_.size() - from);
    from = frame_.size();
  };
  layout::put_u64(frame_, id);
  layout::put_u32(frame_, static_cast<uint32_t>(dn.size()));
  frame_.append(dn);
  layout::put_u32(frame_, msg.num_elements);
  for (unsigned i = 0; i < msg.num_elements; ++i) {
    const auto& el = msg.elements[i];
    std::string_view name = el.name;
    layout::put_u32(frame_, static_cast<uint32_t>(name.size()));
    frame_.append(name);
    layout::put_u32(frame_, el.num_values);
    for (unsigned k = 0; k < el.num_values; ++k) {
      layout::put_u32(frame_, static_cast<uint32_t>(el.values[k].length));
      cut();
      parts_.push_back(value_view(el.values[k]));
    }
  }
  cut();
}

std::string EntryRecord::bytes() const {
  std::string s;
  size_t size = 0;
  for (auto p : parts_) size += p.size();
  s.reserve(size);
  for (auto p : parts_) s.append(p);
  return s;
}

std::string encode_entry(uint64_t id, const vyr_message& msg) {
  return EntryRecord(id, msg).bytes();
}

namespace {

// Reads a length-prefixed string at `at`, advancing it; false if it runs
// past the end.
bool take(std::string_view s, size_t& at, std::string_view& out) {
  if (s.size() - at < 4) return false;
  uint32_t n = layout::get_u32(s, at);
  at += 4;
  if (s.size() - at < n) return false;
  out = s.substr(at, n);
  at += n;
  return true;
}

}  // namespace

bool decode_entry(std::string_view s, EntryView& out) {
  if (s.size() < 8) return false;
  out.id = layout::get_u64(s, 0);
  size_t at = 8;
  if (!take(s, at, out.dn) || s.size() - at < 4) return false;
  uint32_t count = layout::get_u32(s, at);
  at += 4;
  out.attrs.clear();
  // Every attribute takes at least 8 bytes: a bound before reserving.
  if (count > (s.size() - at) / 8) return false;
  out.attrs.resize(count);
  for (auto& a : out.attrs) {
    if (!take(s, at, a.name) || s.size() - at < 4) return false;
    uint32_t nv = layout::get_u32(s, at);
    at += 4;
    if (nv > (s.size() - at) / 4) return false;
    a.values.resize(nv);
    for (auto& v : a.values)
      if (!take(s, at, v)) return false;
  }
  return at == s.size();
}

int normalize(vyr_context* vyr, void* mem_ctx, const vyr_message* msg, vyr_message** out,
              bool share) {
  if (!msg || !msg->dn) return set_error(vyr, VYR_ERR_INVALID_DN_SYNTAX, "the message has no DN");
  vyr_message* norm = vyr_msg_new(mem_ctx);
  // A DN is normal from its parse on.
  if (norm && share) norm->dn = msg->dn;
  if (!norm || !(norm->dn || (norm->dn = copy_dn(norm, msg->dn)))) {
    zell_free(norm);
    return set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "out of memory");
  }
  // Room for each element of msg, the most that norm can have.
  if (msg->num_elements != 0 &&
      !(norm->elements = zell_array(norm, vyr_message_element, msg->num_elements))) {
    zell_free(norm);
    return set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "out of memory");
  }
  int rc = VYR_SUCCESS;
  ElementKeys keys;
  ElementIndex index;  // the key of each element of norm
  for (unsigned i = 0; i < msg->num_elements && rc == VYR_SUCCESS; ++i) {
    const auto& el = msg->elements[i];
    std::string name = ascii_lower(el.name ? el.name : "");
    if (el.num_values == 0) {
      rc = set_error(vyr, VYR_ERR_CONSTRAINT_VIOLATION, "attribute '%s' of '%s' has no value",
                     name.c_str(), msg->dn->linearized);
      break;
    }
    // One attribute, whatever name or OID of its type and whatever order
    // and case of its options it is written with: its first name stays.
    auto [at, fresh] = index.try_emplace(keys.key(name, el.flags), norm->num_elements);
    // A name already in lower case is shared too, where the values are.
    bool lower = share && el.name && name == el.name;
    vyr_message_element* into = !fresh  ? &norm->elements[at->second]
                                : lower ? msg_add_element_named(norm, el.name, el.flags)
                                        : msg_add_element(norm, name, el.flags);
    if (!into) rc = set_error(vyr, VYR_ERR_OPERATIONS_ERROR, "out of memory");
    for (unsigned v = 0; v < el.num_values && rc == VYR_SUCCESS; ++v)
      rc = share ? msg_share_value(norm, into, el.values[v])
                 : msg_append_value(norm, into, value_view(el.values[v]));
  }
  // Values that match by their type's equality rule are duplicates.
  for (unsigned k = 0; k < norm->num_elements && rc == VYR_SUCCESS; ++k) {
    const auto& el = norm->elements[k];
    int dup = duplicate_value(el);
    if (dup >= 0)
      rc = set_error(vyr, VYR_ERR_ATTRIBUTE_OR_VALUE_EXISTS,
                     "attribute '%s' of '%s' has the value '%s' twice", el.name,
                     msg->dn->linearized, reinterpret_cast<const char*>(el.values[dup].data));
  }
  if (rc != VYR_SUCCESS) {
    zell_free(norm);
    return rc;
  }
  *out = norm;
  return VYR_SUCCESS;
}

}  // namespace vyr

extern "C" {

vyr_message* vyr_msg_new(void* mem_ctx) { return zell_new(mem_ctx, vyr_message); }

vyr_message_element* vyr_msg_find_element(const vyr_message* msg, const char* name) {
  if (!msg || !name) return nullptr;
  for (unsigned i = 0; i < msg->num_elements; ++i)
    if (vyr::iequals(msg->elements[i].name, name)) return &msg->elements[i];
  return nullptr;
}

int vyr_msg_add_value(vyr_message* msg, const char* name, const void* data, size_t length) {
  return vyr::guard(nullptr, [&]() -> int {
    if (!msg || !name || (!data && length)) return VYR_ERR_OPERATIONS_ERROR;
    vyr_message_element* el = vyr_msg_find_element(msg, name);
    if (!el) el = vyr::msg_add_element(msg, name, 0);
    if (!el) return VYR_ERR_OPERATIONS_ERROR;
    return vyr::msg_append_value(msg, el, std::string_view(static_cast<const char*>(data), length));
  });
}

int vyr_msg_normalize(vyr_context* vyr, void* mem_ctx, const vyr_message* msg, vyr_message** out) {
  return vyr::guard(vyr, [&]() -> int {
    // A message that hangs right under mem_ctx, as an LDIF record's does
    // under the record, is taken over instead of copied: the normal form
    // shares its values, and it moves under the normal form, so that it
    // lives as long as that.
    bool take = msg && mem_ctx && zell_parent(msg) == mem_ctx;
    vyr_message* norm = nullptr;
    int rc = vyr::normalize(vyr, mem_ctx, msg, &norm, take);
    if (rc != VYR_SUCCESS) return rc;
    if (take) zell_move(norm, msg);
    // An add of the normal form as it is now need not check it again.
    if (vyr) vyr::normal_key(norm, vyr->last_normal);
    *out = norm;
    return VYR_SUCCESS;
  });
}

}  // extern "C"
