// Inside a kiv handle: the state behind the C interface and the engine's
// internal operations. Functions here report through Status; the C edge in
// kiv.cc turns a Status into -1, errno, kiv_errorstr() and a log message.
#pragma once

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

struct Status {
  enum kiv_error code = KIV_SUCCESS;
  std::string message;
  bool ok() const { return code == KIV_SUCCESS; }
};

inline Status ok() { return {}; }
Status error(enum kiv_error code, std::string message);
Status corrupt(uint64_t off, std::string_view what);
Status io_error(std::string_view what);  // takes the reason from errno

// Changes not yet committed: new values of 8-byte words of the file, and the
// blocks freed by them, which go on the free lists only at commit so that no
// block another reader may still see is written before then.
struct Batch {
  bool active = false;
  bool failed = false;  // an operation failed half-way: only cancel is left
  std::unordered_map<uint64_t, uint64_t> words;
  std::vector<uint64_t> freed;
  void reset() {
    active = failed = false;
    words.clear();
    freed.clear();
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

uint32_t record_crc(const uint8_t* header, const uint8_t* key, uint64_t key_len,
                    const uint8_t* value, uint64_t value_len);
uint32_t default_hash(const Datum* key);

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
// writer's patches, then the file.
bool read_word(KIV* k, uint64_t off, uint64_t& out);
Status read_block(KIV* k, uint64_t off, uint64_t limit, Block& b);
Status data_end(KIV* k, uint64_t& out);

// Brings the view up to date after a lock was taken: a commit left half
// applied by a dead writer is finished (when this handle holds the writer
// byte or locks nothing) or laid over the file for reading.
Status sync_view(KIV* k);

// Batch operations; the caller holds the writer byte (or locks nothing).
struct Found {
  bool found = false;
  uint64_t off = 0;
  uint64_t link = 0;  // the word that points at the record
  uint64_t next = 0;
  uint32_t hash = 0;
};
Status find(KIV* k, std::string_view key, bool verify, Found& f, Block* rec);
Status store(KIV* k, std::string_view key, const Datum* parts, int count, int flag);
Status remove(KIV* k, std::string_view key);
// Makes the batch part of the file: atomic, and with `durable` synced.
Status commit(KIV* k, bool durable);

// Every live record once; the count, or an error for a damaged file.
Status scan(KIV* k, kiv_traverse_func fn, void* priv, int& count);
Status rescue(KIV* k, kiv_rescue_func fn, void* priv);

}  // namespace kiv
