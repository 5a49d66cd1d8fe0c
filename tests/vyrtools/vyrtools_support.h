// Shared by the tests of vyradd, vyrdel and vyrsearch: running the tools on
// a database file, making directories through libvyr, and reading a
// database back through libvyr to check what the tools left in it.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace vyrtest {

// A directory as compared here: each entry under its normalised DN, holding
// its attributes as "type: value" lines (type lower-cased).
using Directory = std::map<std::string, std::multiset<std::string>>;

// Runs a directory tool on the database `db` (given with -H, with VYR_URL
// unset), its further arguments after that.
harness::Result run(const std::string& tool, const std::filesystem::path& db,
                    const std::vector<std::string>& args, const std::string& input = "",
                    const harness::RunOptions& extra = {});

// The whole content of the database at `db`, read through libvyr. A missing
// file is an empty directory.
Directory read_directory(const std::filesystem::path& db);

// The entries that LDIF text holds, read and normalised by libvyr.
Directory parse_ldif(const std::string& ldif);

// Adds the entries of LDIF text to `db` through libvyr, in one transaction.
void populate(const std::filesystem::path& db, const std::string& ldif);

// The normalised form of a DN (the key of Directory).
std::string norm(const std::string& dn);

// The normalised DNs of a directory.
std::set<std::string> dns(const Directory& d);

// LDIF of one plain entry with an objectClass and the given attributes.
std::string entry(const std::string& dn,
                  std::initializer_list<std::pair<std::string, std::string>> attrs = {});

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// Compares output line by line; an expected line is an fnmatch pattern.
void expect_lines(const std::string& actual, const std::vector<std::string>& expected,
                  const std::string& what = "output");

// Names a test of a table after the row's `name` field.
struct CaseName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

// The standard text of a result code.
std::string strerror_of(int code);

// A tree for subtree deletes: the base "ou=tree,o=test", under it `width`
// children each with a chain of `depth` descendants, whose names are chosen
// so that the string order of DNs differs from the tree's.
std::string tree_ldif(int width, int depth);

}  // namespace vyrtest
