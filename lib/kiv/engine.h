// Inside a kiv handle: the state behind the C interface and the engine's
// internal operations. Functions here report through Status; the C edge in
// kiv.cc turns a Status into -1, errno, kiv_errorstr() and a log message.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "batch.h"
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

// A block as read from the file, with pending words laid over it. key and
// value point into the mapping: valid until the next read of the file.
struct Block : RecordHeader {
  uint64_t off = 0;
  const uint8_t* key = nullptr;
  const uint8_t* value = nullptr;
  bool live() const { return magic == kLiveMagic; }
};

// Hands a message to the handle's log function, if it has one.
void log(KIV* k, enum kiv_log_level level, const std::string& message);

// A traversal visits the records present when it starts, each once: the
// blocks up to the end of data at its start whose sequence number is not
// above the database's sequence then (records written since are new), and,
// for a record its callback replaced before it was visited, the block of
// the new version (`carried`).
struct Traversal {
  uint64_t pos = 0;    // the block being visited; everything after it is ahead
  uint64_t limit = 0;  // the end of data at the start
  uint64_t seq = 0;    // the sequence at the start
  std::set<uint64_t> carried;
  Traversal* outer = nullptr;
};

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
  // Why the batch failed (batch.failed), and the system's errno for it.
  std::string tx_failure;
  int tx_failure_errno = 0;
  // A commit passed its commit point and then failed (a flush or a write):
  // it is visible to everyone but may not be on disk. The handle writes no
  // more until it is reopened.
  bool unsynced = false;
  // The patches of a commit whose writer died before finishing it, laid over
  // the file by a handle that must not repair it (it only reads).
  std::unordered_map<uint64_t, uint64_t> recovered;
  uint32_t recovered_crc = 0;
  bool recovered_tail = false;  // durable slots' entries are among them
  uint64_t mutations = 0;       // stores and deletes made through this handle
  // An odd commit sequence that this handle found with the data byte held
  // and no journal slot: left by a process that died under kiv_lockall()
  // (or a torn write). Nothing changes while the sequence keeps this value
  // (every writer moves it on first), so lock-free reads take it as even.
  uint64_t stale_seq = 0;
  // The entries of the durable slots that a restart may have left unapplied
  // (oldest first), checked once for the slot words in `tail_key`.
  std::vector<kiv::Word> tail;
  std::string tail_key;

  int calls = 0;  // C entry points under way on this handle (callbacks nest)

  enum kiv_error err = KIV_SUCCESS;
  std::string errmsg;
  std::vector<uint8_t> scratch;
  // Kept from commit to commit, so that a single store allocates nothing.
  std::vector<kiv::Word> commit_words;
  std::vector<uint8_t> journal;
  // The traversal under way on this handle (innermost first), told of every
  // record its callback moves or removes.
  kiv::Traversal* traversal = nullptr;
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
// Whether the file's last writer ran in this boot: then the page cache holds
// every commit made, and no durable slot needs replaying.
bool same_boot(KIV* k);
// The running system's boot id, 16 bytes (zeros when it is unknown).
void current_boot_id(uint8_t* out);
// Whether durable slots above the applied mark (or the interval mark's
// floor) wait to be made whole on disk.
bool durable_tail(KIV* k);
// Whether the interval mark is set: commits that were not durable may have
// changed the file in place since the last flush.
bool interval_open(KIV* k);
// Called before a commit that is not durable: sets the interval mark (and
// flushes, twice after a durable commit) when it is not set, or closes a
// long interval with a checkpoint first. The caller holds the writer byte.
Status begin_interval(KIV* k);
// An empty durable commit: frees the pending blocks, clears the mark.
Status checkpoint(KIV* k);
// Puts the pending blocks on the free lists, in the batch.
Status convert_pending(KIV* k);
// Wipes what lies past the end of data when it looks like a block.
Status clear_orphans(KIV* k, bool& wiped);
// The states of a handle. Between two calls of the C interface a handle is
// idle (kiv_lockall() and kiv_lockall_read() may be held, and only then the
// lock bytes), in a transaction (a writable handle: the writer byte held
// and the batch open), in a read transaction (a read-only handle: the data
// byte held shared), or failed (a commit may not be on disk: no more
// writes). It is writing only inside a store or delete.
enum class HandleState { idle, writing, in_transaction, in_read_transaction, failed };
HandleState state_of(const KIV* k);
// Checks that the handle's flags, batch and locks agree with its state,
// between two calls (where KIV_CHECK_LOCKS is defined); aborts otherwise.
void check_state(const KIV* k, const char* when);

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
// Splits the next bucket when the records outnumber the buckets; in a
// transaction, lets them run ahead by an eighth and then splits as many as
// it takes. The caller holds the writer byte and has a batch open.
Status grow(KIV* k);
// Splits buckets until they are as many as the records: what a
// transaction's commit does first.
Status catch_up(KIV* k);
// Begins a batch: its changes are laid over the file from now on.
void begin_batch(KIV* k);
// Sets a word through the batch, or in place when it lies in a block of the
// batch's own past the committed end of data.
Status put_word(KIV* k, uint64_t off, uint64_t value);
Status find(KIV* k, std::string_view key, bool verify, Found& f, Block* rec);
// find() in one pass over the mapping, for a reader without locks: found
// (in `rec`), missing, or unsure (damage, or anything out of the ordinary:
// find() tells).
enum class Quick { found, missing, unsure };
Quick find_in_place(KIV* k, std::string_view key, bool verify, Block& rec);
Status store(KIV* k, std::string_view key, const Datum* parts, int count, int flag);
Status remove(KIV* k, std::string_view key);
// Marks the batch failed, for the reason `s`, and returns `s`: a store or
// delete that failed half-way leaves the transaction good only for a cancel.
Status fail_batch(KIV* k, Status s);
// Writes the appended blocks kept in memory.
Status flush_pending(KIV* k);
// Keeps the commit sequence odd while kiv_lockall() is held (readers without
// locks then wait for the lock like any reader), even again after it.
Status mark_lockall(KIV* k);
// Makes the batch part of the file: atomic, and with `durable` synced.
Status commit(KIV* k, bool durable);

// Tells the traversals under way that the record in block `from` (written
// with sequence `from_seq`) now lies in block `to`, or was removed (to 0).
void note_move(KIV* k, uint64_t from, uint64_t from_seq, uint64_t to);

// Every live record once; the count, or an error for a damaged file.
Status scan(KIV* k, kiv_traverse_func fn, void* priv, int& count);
Status rescue(KIV* k, kiv_rescue_func fn, void* priv);

}  // namespace kiv
