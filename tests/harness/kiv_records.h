// Records of libkiv databases as strings, for the tests of every folder that
// makes or reads databases: a Datum over a string, a string from a Datum,
// and every record a traversal hands over, in a list (traversal order) or a
// map (by key). Header-only: the programs that include it link libkiv.
#pragma once

#include <fcntl.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv.h"

namespace harness {

// A Datum over the bytes of `s`, which must outlive it.
inline Datum datum(std::string_view s) {
  return Datum{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), s.size()};
}

// The bytes of a Datum (an empty one may have no pointer at all).
inline std::string string_of(Datum d) {
  return d.length == 0 ? std::string()
                       : std::string(reinterpret_cast<const char*>(d.bytes), d.length);
}

using record_list = std::vector<std::pair<std::string, std::string>>;
using record_map = std::map<std::string, std::string>;

// A traversal callback adding each record to the record_list or record_map
// its private pointer points to: kiv_traverse(db, collect<record_map>, &map).
template <class Records>
int collect(KIV*, Datum key, Datum value, void* records) {
  auto& into = *static_cast<Records*>(records);
  if constexpr (requires { into.emplace_back(string_of(key), string_of(value)); }) {
    into.emplace_back(string_of(key), string_of(value));
  } else {
    into.insert_or_assign(string_of(key), string_of(value));
  }
  return 0;
}

// Every record of the database `path`, opened read-only; nothing when it
// cannot be opened or traversed.
template <class Records>
std::optional<Records> read_records(const char* path) {
  KIV* db = kiv_open(path, 0, KIV_DEFAULT, O_RDONLY, 0);
  if (db == nullptr) return std::nullopt;
  Records records;
  const int traversed = kiv_traverse(db, collect<Records>, &records);
  kiv_close(db);
  if (traversed < 0) return std::nullopt;
  return records;
}

}  // namespace harness
