/*
 * Builds test databases through libkiv, reads them back, reads and sets file times, and defines
 * and checks the record pattern kept by backup_writer. make_db, hash_size_of, mtime_of and
 * set_mtime throw std::runtime_error through fail, which adds the path and strerror(errno).
 * make_db opens with O_EXCL, stores every record in one transaction, then closes explicitly so a
 * failed close is reported too. item_key and item_value produce the records that invariant_broken
 * checks: the count record must match the item count, and each other key must round-trip through
 * item_key with item_value as its value.
 */
#include "backup_support.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "kiv.h"
#include "kiv_records.h"

namespace backup_support {
namespace {

using harness::datum;

// Lets unique_ptr close the handle on every path out of a function, including when fail throws
// halfway.
struct kiv_closer {
  void operator()(KIV* kiv) const { kiv_close(kiv); }
};
using kiv_handle = std::unique_ptr<KIV, kiv_closer>;

// errno is read when the message is built, so this must be called straight after the failing call,
// before anything else can change errno.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

void make_db(const std::filesystem::path& path, const Records& records, int hash_size,
             mode_t mode) {
  // O_EXCL makes creation fail if the file already exists, so callers remove an old file first or
  // create under a fresh name.
  kiv_handle db(kiv_open(path.c_str(), hash_size, KIV_DEFAULT, O_RDWR | O_CREAT | O_EXCL, mode));
  if (!db) fail("cannot create", path);
  // One transaction: one flush to disk rather than one a record.
  if (kiv_transaction_start(db.get()) != 0) fail("cannot start a transaction on", path);
  for (const auto& [key, value] : records) {
    if (kiv_store(db.get(), datum(key), datum(value), KIV_INSERT) != 0)
      fail("cannot store into", path);
  }
  if (kiv_transaction_commit(db.get()) != 0) fail("cannot commit to", path);
  // release() hands the handle over before kiv_close, so the deleter does not close it a second
  // time and the close result can still be checked.
  if (kiv_close(db.release()) != 0) fail("cannot close", path);
}

std::optional<Records> read_db(const std::filesystem::path& path) {
  return harness::read_records<Records>(path.c_str());
}

int hash_size_of(const std::filesystem::path& path) {
  // The hash size and mode arguments play no part when only opening an existing file read-only.
  kiv_handle db(kiv_open(path.c_str(), 0, KIV_DEFAULT, O_RDONLY, 0));
  if (!db) fail("cannot open", path);
  return kiv_hash_size(db.get());
}

time_t mtime_of(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) fail("cannot stat", path);
  return st.st_mtime;
}

void set_mtime(const std::filesystem::path& path, time_t seconds, long nanoseconds) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) fail("cannot set the time of", path);
}

std::string item_key(long n) { return "item-" + std::to_string(n); }

std::string item_value(long n) {
  std::string value = "value of " + item_key(n) + ":";
  // The padding length is n % 300 and the fill letter is 'a' + n % 26; for n = 27 that is "value
  // of item-27:" followed by 27 'b's.
  value.resize(value.size() + static_cast<size_t>(n % 300), static_cast<char>('a' + n % 26));
  return value;
}

std::optional<std::string> invariant_broken(const Records& records) {
  const auto count = records.find("count");
  if (count == records.end()) return "no count record";
  // size() - 1 leaves out the count record itself: two items plus "count" make 3 records, and the
  // count must read "2".
  if (count->second != std::to_string(records.size() - 1))
    return "count says " + count->second + " but there are " + std::to_string(records.size() - 1) +
           " items";
  for (const auto& [key, value] : records) {
    if (key == "count") continue;
    if (key.rfind("item-", 0) != 0) return "stray record " + key;
    const long n = std::stol(key.substr(5));
    // Comparing the key with item_key(n) catches spellings that std::stol accepts but the writer
    // never makes, such as "item-07", which parses to 7 but is not "item-7".
    if (key != item_key(n) || value != item_value(n)) return "damaged record " + key;
  }
  return std::nullopt;
}

}  // namespace backup_support
