/*
 * kiv.h - the key-value store library.
 *
 * A database is one file holding records, each a key and a value of
 * arbitrary bytes. Several processes may use one database at once; the
 * library serialises them with fcntl byte-range locks on the file.
 *
 * Results: int functions return 0 for success and -1 for failure unless
 * said otherwise; kiv_error() and kiv_errorstr() then tell what went wrong,
 * and errno is set: where a system call failed, to its reason (ENOSPC,
 * EFBIG, ...). No function throws. Handles are null on failure with errno
 * set: EINVAL for a file that is not a database (or whose header is
 * damaged), for a path that is not a regular file and for a negative hash
 * size, otherwise the system's reason (a failed create leaves no file).
 *
 * A store or delete outside a transaction is atomic and survives the end
 * of its process at any instant; a committed transaction is also on disk.
 * A handle belongs to the process that opened it: a child made by fork()
 * must open the database anew.
 *
 * The file format is described in docs/kiv-format.md.
 */
#ifndef KIV_H
#define KIV_H

/* The release of the project this header comes from. */
#define KIV_VERSION_MAJOR 0
#define KIV_VERSION_MINOR 1
#define KIV_VERSION_PATCH 0

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A key or a value. A Datum handed out by kiv_fetch() owns its bytes
 * (free() them); bytes == NULL means "no record". */
typedef struct kiv_datum {
  unsigned char* bytes;
  uint64_t length;
} Datum;

/* An open database. */
struct kiv_context;
typedef struct kiv_context KIV;

/* Log levels. */
enum kiv_log_level { KIV_LOG_FATAL = 0, KIV_LOG_ERROR = 1, KIV_LOG_WARNING = 2, KIV_LOG_TRACE = 3 };

/* Receives the library's messages; each carries its own newline. */
typedef void (*kiv_log_func)(KIV* kiv, enum kiv_log_level level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

struct kiv_logging_context {
  kiv_log_func log_fn;
  void* log_private;
};

/* A hash over a key's bytes. NULL selects the library's default. */
typedef unsigned int (*kiv_hash_func)(const Datum* key);

/* Library flags for kiv_open(). */
#define KIV_DEFAULT 0
#define KIV_NOLOCK 4 /* take no locks at all: the caller vouches for safety */

/* The hash size of a new database opened with hash_size 0. The hash size is
 * the table's initial number of buckets: it grows with the records. */
#define KIV_DEFAULT_HASH_SIZE 10007

/* Store flags. */
#define KIV_REPLACE 1 /* add the record or overwrite its value */
#define KIV_INSERT 2  /* fail if the key exists */

/* Error codes kept on the handle. */
enum kiv_error {
  KIV_SUCCESS = 0,
  KIV_ERR_CORRUPT,
  KIV_ERR_IO,
  KIV_ERR_LOCK,
  KIV_ERR_OOM,
  KIV_ERR_EXISTS,
  KIV_ERR_NOEXIST,
  KIV_ERR_EINVAL,
  KIV_ERR_RDONLY,
  KIV_ERR_NESTING,
  /* A commit took effect (every handle sees it) but a flush or write after
   * its commit point failed: it may not be on disk. The handle refuses to
   * write from then on (with this code again) until it is reopened. */
  KIV_ERR_UNSYNCED
};

typedef int (*kiv_traverse_func)(KIV* kiv, Datum key, Datum value, void* private_data);
typedef void (*kiv_rescue_func)(Datum key, Datum value, void* private_data);

/* Opens (or with O_CREAT creates) a database. hash_size 0 takes the
 * library's default for a new file and the stored size for an existing one;
 * a negative size fails with EINVAL. open_flags and mode are open(2)'s.
 * An open beside a process creating the file waits for it. A file left by a
 * creator that died before it was done is created anew by a writable open
 * with O_CREAT and refused (EINVAL) by any other. The database's
 * descriptor is never 0, 1 or 2. */
KIV* kiv_open(const char* name, int hash_size, int kiv_flags, int open_flags, mode_t mode);
KIV* kiv_open_ex(const char* name, int hash_size, int kiv_flags, int open_flags, mode_t mode,
                 const struct kiv_logging_context* log_ctx, kiv_hash_func hash_fn);

/* Closes the handle, releasing its locks; an open transaction is cancelled. */
int kiv_close(KIV* kiv);

/* Calls fn once for every record present when the traversal starts;
 * returns the number of records visited or -1. On a writable handle fn may
 * store and delete: a record it replaces before its turn is visited once,
 * in its new version; records it adds are not visited, nor those it deletes
 * before their turn. A non-zero result of fn stops after that record.
 * kiv_traverse_read never writes and is meant for use under
 * kiv_lockall_read(). */
int kiv_traverse(KIV* kiv, kiv_traverse_func fn, void* private_data);
int kiv_traverse_read(KIV* kiv, kiv_traverse_func fn, void* private_data);

int kiv_store(KIV* kiv, Datum key, Datum value, int flag);
/* Stores the concatenation of values[0..count-1] as the value. */
int kiv_storev(KIV* kiv, Datum key, const Datum* values, int count, int flag);
/* Returns a malloc'ed copy of the value (free() it), or bytes == NULL:
 * kiv_error() is then KIV_ERR_NOEXIST for a missing key. */
Datum kiv_fetch(KIV* kiv, Datum key);
/* 1 if the key is present, 0 otherwise. */
int kiv_exists(KIV* kiv, Datum key);
int kiv_delete(KIV* kiv, Datum key);

const char* kiv_name(KIV* kiv);
int kiv_fd(KIV* kiv);
/* The hash size the database was made with. */
int kiv_hash_size(KIV* kiv);

/* Whole-database locks: exclusive, shared, and their release. They nest.
 * Under kiv_lockall_read() the handle may not write (KIV_ERR_LOCK). */
int kiv_lockall(KIV* kiv);
int kiv_lockall_read(KIV* kiv);
int kiv_unlockall(KIV* kiv);
int kiv_unlockall_read(KIV* kiv);

/* Transactions: changes made between start and commit are invisible to
 * other handles and become durable atomically at commit; other writers wait
 * meanwhile. On a read-only handle a transaction only holds a consistent
 * view. Transactions do not nest (KIV_ERR_NESTING); closing the handle
 * cancels an open one.
 * A store or delete that fails inside a transaction (other than with
 * KIV_ERR_EXISTS, KIV_ERR_NOEXIST or KIV_ERR_EINVAL, which change nothing)
 * fails the transaction: later writes in it and its commit are refused
 * (KIV_ERR_IO, errno the first failure's), and nothing of it is committed.
 * A commit that fails before its commit point changes nothing for anyone;
 * one whose flush fails after it is visible to all and returns -1 with
 * KIV_ERR_UNSYNCED (see there).
 *
 * Durability. A commit makes one fdatasync(2) (two when it is the first
 * after stores or deletes outside a transaction); a store or delete outside
 * a transaction makes none, except the first one after a commit, and one
 * each time the records replaced or deleted since pass 128 KiB and a quarter
 * of the data (their space is then reused), which make two. Every change, once its call returned,
 * survives the end of its process at any instant. After a power cut at any
 * instant:
 *  1. every commit that returned success is there, whole;
 *  2. the file opens, and no reader is ever given a wrong answer (a value
 *     that was never stored, a key that was durably deleted, a torn
 *     transaction, a key twice);
 *  3. stores and deletes outside a transaction (not durable) may be lost,
 *     but each whole, and only the latest ones: if one is there, so is
 *     every change made before it.
 * The first open after a restart recovers the file (a warning says what it
 * did); a read-only open does so through a writable open of its own, and
 * fails when the file cannot be opened for writing. */
int kiv_transaction_start(KIV* kiv);
int kiv_transaction_commit(KIV* kiv);
int kiv_transaction_cancel(KIV* kiv);

enum kiv_error kiv_error(KIV* kiv);
const char* kiv_errorstr(KIV* kiv);

/* Scans a possibly damaged file and calls fn once for every intact live
 * record found. Fails only when the file cannot be read at all. */
int kiv_rescue(KIV* kiv, kiv_rescue_func fn, void* private_data);

#ifdef __cplusplus
}
#endif

#endif /* KIV_H */
