// Keys and values of the directory's records in its libkiv file. The full
// description is docs/vyr-format.md; integers are little-endian unless said.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vyr::layout {

// Version 4 keeps each entry in its node, keyed by id, and a parent's
// child ids packed into chunks (see chunk_key); versions 2 and 3 kept the
// entry under its DN and one record per child slot, and version 2 listed
// detached entries below id 1 themselves. Both are rewritten as version 4
// by the first connect that may write; a read-only connect refuses them.
inline constexpr uint32_t kVersion = 4;
inline constexpr uint32_t kVersionSlots = 3;
inline constexpr uint32_t kVersionDetachedList = 2;
inline constexpr char kMagic[4] = {'v', 'y', 'r', 'D'};
// "@vyr": magic (4), format version (4), next entry id (8).
inline constexpr std::string_view kMetaKey = "@vyr";
inline constexpr size_t kMetaSize = 16;

// Pseudo entries: the root DN, parent of the top-level entries, and the
// list of phantoms: a phantom stands for a missing DN that has entries
// below it (detached entries, added where no ancestor existed); it has a
// node and no entry record.
inline constexpr uint64_t kRootId = 0;
inline constexpr uint64_t kDetachedId = 1;
inline constexpr uint64_t kFirstId = 2;

// The libkiv hash size of new files: the library's default, from which the
// table grows with the records.
inline constexpr int kHashSize = 0;

inline void put_u64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline void put_u32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
inline uint64_t get_u64(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
inline uint32_t get_u32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
// Ids in keys are big-endian so that a dump lists them readably.
inline void put_be64(std::string& s, uint64_t v) {
  for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// "e" + normalised DN: the entry's id (8).
inline std::string entry_key(std::string_view casefold) {
  std::string k = "e";
  k.append(casefold);
  return k;
}
// "n" + id: the node: parent id (8), slot in the parent's list (8), number
// of children (8), length of the normalised DN (4), the normalised DN, and
// then, for a real entry (not for a phantom or a pseudo entry), the entry
// (see encode_entry).
inline std::string node_key(uint64_t id) {
  std::string k = "n";
  put_be64(k, id);
  return k;
}
// "k" + parent id + chunk number: the ids (8 each) of the children in the
// slots chunk * kChunkIds .. on, kChunkIds of them in every chunk but the
// last. The slots 0 .. children-1 are always filled: a delete moves the
// last into the hole.
inline constexpr uint64_t kChunkIds = 64;
inline std::string chunk_key(uint64_t parent, uint64_t chunk) {
  std::string k = "k";
  put_be64(k, parent);
  put_be64(k, chunk);
  return k;
}
// How many ids chunk holds in a list of that many children.
inline uint64_t chunk_ids(uint64_t children, uint64_t chunk) {
  uint64_t first = chunk * kChunkIds;
  return children <= first ? 0 : std::min<uint64_t>(kChunkIds, children - first);
}

// Versions 2 and 3: "c" + parent id + slot held the id (8) of the child in
// that slot; the node was parent, slot, children and the normalised DN (the
// rest), and "e" + normalised DN held the entry itself.
inline std::string slot_key(uint64_t parent, uint64_t slot) {
  std::string k = "c";
  put_be64(k, parent);
  put_be64(k, slot);
  return k;
}

// "w" + hash (8) of a phantom's normalised DN (see DnPath): the ids (8
// each) of the phantoms whose DN has that hash, almost always one.
inline std::string phantom_key(uint64_t hash) {
  std::string k = "w";
  put_be64(k, hash);
  return k;
}

struct Node {
  uint64_t parent = 0;
  uint64_t slot = 0;
  uint64_t children = 0;
  std::string casefold;
};
// Offsets in a node record of the fields that change in place.
inline constexpr size_t kNodeSlot = 8;
inline constexpr size_t kNodeChildren = 16;
inline constexpr size_t kNodeFixed = 28;

// The node's fields without the entry: the entry, if any, follows.
inline std::string encode_node(const Node& n) {
  std::string s;
  s.reserve(kNodeFixed + n.casefold.size());
  put_u64(s, n.parent);
  put_u64(s, n.slot);
  put_u64(s, n.children);
  put_u32(s, static_cast<uint32_t>(n.casefold.size()));
  s.append(n.casefold);
  return s;
}
// Decodes the node's fields; entry_at is where the entry starts (the
// record's size when it has none).
inline bool decode_node(std::string_view s, Node& n, size_t& entry_at) {
  if (s.size() < kNodeFixed) return false;
  uint32_t length = get_u32(s, 24);
  if (length > s.size() - kNodeFixed) return false;
  n.parent = get_u64(s, 0);
  n.slot = get_u64(s, kNodeSlot);
  n.children = get_u64(s, kNodeChildren);
  n.casefold.assign(s.substr(kNodeFixed, length));
  entry_at = kNodeFixed + length;
  return true;
}
inline void set_u64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// The node of versions 2 and 3.
inline constexpr size_t kSlotNodeFixed = 24;
inline bool decode_slot_node(std::string_view s, Node& n) {
  if (s.size() < kSlotNodeFixed) return false;
  n.parent = get_u64(s, 0);
  n.slot = get_u64(s, 8);
  n.children = get_u64(s, 16);
  n.casefold.assign(s.substr(kSlotNodeFixed));
  return true;
}
inline std::string encode_slot_node(const Node& n) {
  std::string s;
  put_u64(s, n.parent);
  put_u64(s, n.slot);
  put_u64(s, n.children);
  s.append(n.casefold);
  return s;
}

}  // namespace vyr::layout
