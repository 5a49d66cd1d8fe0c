// Inside a kiv handle: the state behind the C interface and the engine's
// internal operations. Functions here report through Status; the C edge in
// kiv.cc turns a Status into -1, errno, kiv_errorstr() and a log message.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "file.h"
#include "format.h"
#include "kiv.h"
#include "locks.h"

namespace kiv {

// The result of an internal operation. A failure of a system call keeps the
// system's errno, which the C edge hands on to the caller.
struct [[nodiscard]] Status {
  enum kiv_error code = KIV_SUCCESS;
  std::string message;
  int sys_errno = 0;
  bool ok() const { return code == KIV_SUCCESS; }
};

inline Status ok() { return {}; }

// Preconditions of the engine's functions (above all: "the caller holds the
// writer byte"), checked where KIV_CHECK_LOCKS is defined, as in the
// sanitizer build; a failed one aborts with its text.
[[noreturn]] void precondition_failed(const char* what, const char* file, int line);
#ifdef KIV_CHECK_LOCKS
#define KIV_REQUIRE(cond) ((cond) ? void(0) : ::kiv::precondition_failed(#cond, __FILE__, __LINE__))
#else
#define KIV_REQUIRE(cond) void(0)
#endif
Status error(enum kiv_error code, std::string message);
Status corrupt(uint64_t off, std::string_view what);
Status io_error(std::string_view what);  // takes the reason from errno

// Changes not yet committed: new values of 8-byte words of the file, and the
// blocks freed by them, which go on the free lists only at commit so that no
// block another reader may still see is written before then.
struct Batch {
  bool active = false;
  bool failed = false;  // an operation failed half-way: only cancel is left
  // Pending words: those of the header page (meta words and free-list
  // heads, touched by every change) in an array, all others in a map.
  static constexpr size_t kHeaderWords = (kOffMetaEnd - kOffDataEnd) / 8;
  std::bitset<kHeaderWords> header_set;
  std::array<uint64_t, kHeaderWords> header{};
  std::unordered_map<uint64_t, uint64_t> words;
  // A transaction, which may touch much of the bucket table, keeps its
  // bucket words in a copy-sized array instead of the map.
  // It is made at the first bucket word set.
  uint64_t table_words = 0;
  std::vector<uint64_t> table;
  std::vector<bool> table_set;
  uint64_t table_set_count = 0;
  void use_table(uint64_t hash_size) { table_words = hash_size; }
  static bool in_header(uint64_t off) { return off >= kOffDataEnd && off < kOffMetaEnd; }
  bool in_table(uint64_t off) const {
    return off >= kHeaderPage && off < kHeaderPage + 8 * table.size();
  }
  void set(uint64_t off, uint64_t value) {
    if (table.empty() && table_words && off >= kHeaderPage && off < kHeaderPage + 8 * table_words) {
      table.assign(table_words, 0);
      table_set.assign(table_words, false);
    }
    if (in_header(off)) {
      header[(off - kOffDataEnd) / 8] = value;
      header_set.set((off - kOffDataEnd) / 8);
    } else if (in_table(off)) {
      size_t i = (off - kHeaderPage) / 8;
      table[i] = value;
      if (!table_set[i]) table_set_count++;
      table_set[i] = true;
    } else {
      words[off] = value;
    }
  }
  bool get(uint64_t off, uint64_t& value) const {
    if (in_header(off)) {
      if (!header_set.test((off - kOffDataEnd) / 8)) return false;
      value = header[(off - kOffDataEnd) / 8];
      return true;
    }
    if (in_table(off)) {
      size_t i = (off - kHeaderPage) / 8;
      if (!table_set[i]) return false;
      value = table[i];
      return true;
    }
    if (words.empty()) return false;
    auto it = words.find(off);
    if (it == words.end()) return false;
    value = it->second;
    return true;
  }
  bool empty() const { return words.empty() && header_set.none() && table_set_count == 0; }
  void clear_words() {
    header_set.reset();
    words.clear();
    table_words = 0;
    table.clear();
    table_set.clear();
    table_set_count = 0;
  }
  std::vector<uint64_t> freed;
  // Blocks appended past the end of data and not yet written: the bytes of
  // the file from `pending_start` on.
  uint64_t pending_start = 0;
  std::vector<uint8_t> pending;
  // The end of what this batch has written past the end of data; a cancel
  // wipes the bytes up to it.
  uint64_t appended_end = 0;
  // The end of data when the batch began: words past it belong to blocks of
  // this batch, which nothing else reads, and are written in place.
  uint64_t committed_end = UINT64_MAX;
  void reset() {
    committed_end = UINT64_MAX;
    active = failed = false;
    clear_words();
    freed.clear();
    pending.clear();
    appended_end = 0;
  }
};

// A block as read from the file, with pending words laid over it. key and
// value point into the mapping: valid until the next read of the file.
struct Block {
  uint64_t off = 0;
  uint32_t magic = 0;
  uint32_t crc = 0;
  uint64_t next = 0;
  uint32_t key_len = 0;
  uint32_t value_len = 0;
  uint64_t size = 0;
  uint32_t hash = 0;
  uint64_t seq = 0;
  const uint8_t* key = nullptr;
  const uint8_t* value = nullptr;
  bool live() const { return magic == kLiveMagic; }
};

// Hands a message to the handle's log function, if it has one.
void log(KIV* k, enum kiv_log_level level, const std::string& message);

}  // namespace kiv

struct kiv_context {
  std::string name;
  kiv::File file;
  kiv::Locks locks;
  kiv_logging_context log{};
  kiv_hash_func hash_fn = nullptr;
  bool writable = false;
  bool nolock = false;
  uint64_t hash_size = 0;
  uint64_t data_start = 0;

  int lockall_write = 0;  // kiv_lockall() calls not yet undone
  int lockall_read = 0;
  bool in_tx = false;
  kiv::Batch batch;
  // The patches of a commit whose writer died before finishing it, laid over
  // the file by a handle that must not repair it (it only reads).
  std::unordered_map<uint64_t, uint64_t> recovered;
  uint32_t recovered_crc = 0;
  uint64_t mutations = 0;  // stores and deletes made through this handle

  enum kiv_error err = KIV_SUCCESS;
  std::string errmsg;
  std::vector<uint8_t> scratch;
};

namespace kiv {

// Reads of the file as this handle sees it: pending words first, then a dead
// writer's patches, then the file. bytes_at() is null past the end.
const uint8_t* bytes_at(KIV* k, uint64_t off, uint64_t len);
bool read_word(KIV* k, uint64_t off, uint64_t& out);
Status read_block(KIV* k, uint64_t off, uint64_t limit, Block& b);
Status data_end(KIV* k, uint64_t& out);

// Brings the view up to date after a lock was taken: a commit left half
// applied by a dead writer is finished, or laid over the file for reading.
// Only a handle that holds the writer byte, or one without locks that is
// about to write (`writing`), finishes it: nothing else writes the file.
Status sync_view(KIV* k, bool writing = false);
// True when this handle may write the file now: it holds the writer byte, or
// takes no locks at all and is about to write.
bool owns_writer(KIV* k);

// Whether this handle may change the file now: it is writable and holds the
// writer byte (a handle without locks holds it in name only, its caller
// vouching for it).
inline bool may_write(KIV* k) {
  return k->writable && k->locks.held(Locks::writer) == LockMode::exclusive;
}

// Batch operations; the caller holds the writer byte (or locks nothing).
struct Found {
  bool found = false;
  uint64_t off = 0;
  uint64_t link = 0;  // the word that points at the record
  uint64_t next = 0;
  uint32_t hash = 0;
  uint64_t head = 0;  // the bucket word of the key's chain
};

// The bucket table (table.cc). The number of buckets, checked against the
// hash size; the bucket a hash belongs in; where that bucket's word lies
// (`limit` is the end of data).
Status bucket_count(KIV* k, uint64_t& n);
uint64_t bucket_of(uint64_t hash_size, uint64_t buckets, uint32_t hash);
Status bucket_word(KIV* k, uint64_t index, uint64_t limit, uint64_t& off);
// Splits the next bucket when the records outnumber the buckets. The caller
// holds the writer byte and has a batch open.
Status grow(KIV* k);
// Begins a batch: its changes are laid over the file from now on.
void begin_batch(KIV* k);
// Sets a word through the batch, or in place when it lies in a block of the
// batch's own past the committed end of data.
Status put_word(KIV* k, uint64_t off, uint64_t value);
Status find(KIV* k, std::string_view key, bool verify, Found& f, Block* rec);
Status store(KIV* k, std::string_view key, const Datum* parts, int count, int flag);
Status remove(KIV* k, std::string_view key);
// Writes the appended blocks kept in memory.
Status flush_pending(KIV* k);
// Keeps the commit sequence odd while kiv_lockall() is held (readers without
// locks then wait for the lock like any reader), even again after it.
Status mark_lockall(KIV* k);
// Makes the batch part of the file: atomic, and with `durable` synced.
Status commit(KIV* k, bool durable);

// Every live record once; the count, or an error for a damaged file.
Status scan(KIV* k, kiv_traverse_func fn, void* priv, int& count);
Status rescue(KIV* k, kiv_rescue_func fn, void* priv);

}  // namespace kiv
