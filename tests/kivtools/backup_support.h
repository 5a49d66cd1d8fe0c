// Helpers for the kivbackup tests: databases built and read back through
// libkiv, and file times set by hand.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace backup_support {

using Records = std::map<std::string, std::string>;

// Creates a new database holding `records`; throws on any failure.
void make_db(const std::filesystem::path& path, const Records& records, int hash_size = 0,
             mode_t mode = 0600);

// Every record of a database, or nothing when it cannot be opened or read
// through.
std::optional<Records> read_db(const std::filesystem::path& path);

// The hash size a database was made with; throws when it cannot be opened.
int hash_size_of(const std::filesystem::path& path);

// Modification time in whole seconds, and setting it (access time alike).
time_t mtime_of(const std::filesystem::path& path);
void set_mtime(const std::filesystem::path& path, time_t seconds, long nanoseconds = 0);

// The databases of the writer in backup_writer.cc hold records "item-N" with
// the value item_value(N), and a record "count" whose value is the number of
// items in decimal; every change keeps that true in one transaction. Tells
// what is wrong with `records` in that respect, or nothing.
std::string item_key(long n);
std::string item_value(long n);
std::optional<std::string> invariant_broken(const Records& records);

}  // namespace backup_support
