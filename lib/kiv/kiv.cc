// The C interface of libkiv: handles, opening and creating files, locks,
// transactions, and the mapping of internal results to -1, errno,
// kiv_errorstr() and log messages.
#include "kiv.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine.h"
#include "util/unique_fd.h"

using kiv::LockMode;
using kiv::Locks;
using kiv::Status;

namespace {

int errno_for(enum kiv_error code) {
  switch (code) {
    case KIV_ERR_LOCK:
      return ENOLCK;
    case KIV_ERR_OOM:
      return ENOMEM;
    case KIV_ERR_EXISTS:
      return EEXIST;
    case KIV_ERR_NOEXIST:
      return ENOENT;
    case KIV_ERR_EINVAL:
      return EINVAL;
    case KIV_ERR_RDONLY:
      return EBADF;
    case KIV_ERR_NESTING:
      return EBUSY;
    default:
      return EIO;
  }
}

// What kiv_errorstr() says when no message of its own could be kept.
const char* code_text(enum kiv_error code) {
  switch (code) {
    case KIV_SUCCESS:
      return "success";
    case KIV_ERR_CORRUPT:
      return "damaged database";
    case KIV_ERR_IO:
      return "input/output error";
    case KIV_ERR_LOCK:
      return "lock error";
    case KIV_ERR_OOM:
      return "out of memory";
    case KIV_ERR_EXISTS:
      return "key exists already";
    case KIV_ERR_NOEXIST:
      return "no such key";
    case KIV_ERR_EINVAL:
      return "invalid argument";
    case KIV_ERR_RDONLY:
      return "database opened read-only";
    case KIV_ERR_NESTING:
      return "transaction already open";
    case KIV_ERR_UNSYNCED:
      return "a commit took effect but may not be on disk";
  }
  return "unknown error";
}

// Records a result on the handle; failures that mean trouble (rather than an
// answer such as "no such key") are also logged. errno is the system's
// reason where a system call failed, else the one that fits the code. Never
// throws: an allocation failure here keeps the code without its text.
int finish(KIV* k, const Status& s) noexcept {
  k->err = s.code;
  int e = s.sys_errno ? s.sys_errno : errno_for(s.code);
  try {
    k->errmsg = s.message;
    switch (s.code) {
      case KIV_ERR_CORRUPT:
      case KIV_ERR_IO:
      case KIV_ERR_LOCK:
      case KIV_ERR_OOM:
      case KIV_ERR_UNSYNCED:
        kiv::log(k, KIV_LOG_ERROR, k->name + ": " + s.message);
        break;
      default:
        break;
    }
  } catch (...) {
    k->errmsg.clear();
  }
  if (s.ok()) return 0;
  errno = e;
  return -1;
}

int finish_oom(KIV* k) noexcept {
  k->err = KIV_ERR_OOM;
  k->errmsg.clear();
  errno = ENOMEM;
  return -1;
}

// Every entry point that takes a handle runs its body through here: no
// exception ever crosses into a C caller. A null handle fails with EINVAL.
// The sanitizer build checks the handle's state on entry and exit of every
// outermost call (a traversal's callback calls in again, inside it).
class StateCheck {
 public:
  explicit StateCheck(KIV* k) : k_(k), outer_(k->calls++ == 0) {
#ifdef KIV_CHECK_LOCKS
    if (outer_) kiv::check_state(k_, "on entry");
#endif
  }
  ~StateCheck() {
    k_->calls--;
#ifdef KIV_CHECK_LOCKS
    if (outer_) kiv::check_state(k_, "on exit");
#endif
  }
  StateCheck(const StateCheck&) = delete;
  StateCheck& operator=(const StateCheck&) = delete;

 private:
  KIV* k_;
  [[maybe_unused]] bool outer_;
};

template <class Body>
int guarded(KIV* k, Body&& body) noexcept {
  if (!k) {
    errno = EINVAL;
    return -1;
  }
  StateCheck check(k);
  try {
    return body();
  } catch (...) {
    return finish_oom(k);
  }
}

Status lock_error() {
  int e = errno;
  Status s = kiv::error(KIV_ERR_LOCK, std::string("lock: ") + strerror(e));
  s.sys_errno = e;
  return s;
}

std::string_view as_view(const Datum& d) {
  return {reinterpret_cast<const char*>(d.bytes), d.bytes ? d.length : 0};
}

bool valid_datum(const Datum& d) { return d.bytes != nullptr || d.length == 0; }

// A read holds the data byte shared, unless the handle's own writer byte
// already keeps every other writer out; then it brings the view up to date.
class ReadScope {
 public:
  explicit ReadScope(KIV* k) : k_(k) {}
  ~ReadScope() {
    if (held_) k_->locks.release(Locks::data, LockMode::shared);
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

  Status begin() {
    if (k_->locks.held(Locks::writer) != LockMode::exclusive) {
      if (!k_->locks.acquire(Locks::data, LockMode::shared)) return lock_error();
      held_ = true;
      note_stale_sequence();
    }
    return kiv::sync_view(k_);
  }

 private:
  // A live writer keeps the sequence odd only while it holds the data byte
  // exclusively: seen odd, without a slot, by a holder of the data byte, it
  // was left by a process that died under kiv_lockall().
  void note_stale_sequence() {
    if (!k_->locks.enabled()) return;
    const uint8_t* p = k_->file.view(kiv::kOffCommitSeq, 16);
    if (!p) return;
    uint64_t seq = kiv::load64(p);
    if ((seq & 1) && kiv::load32(p + 8) != kiv::kSlotMagic) k_->stale_seq = seq;
  }

  KIV* k_;
  bool held_ = false;
};

// Reads without any lock or system call: through the mapping, validated
// against the commit sequence (a seqlock). `attempt` runs between two
// readings of the sequence and is kept only when both were the same even
// value and no dead writer's slot waits for repair; a commit that overlapped
// makes it run again. Whatever a torn read makes `attempt` see is bounded by
// the mapping, and thrown away. False when no such quiet moment came: the
// caller then reads under the lock, which waits for the commit to end.
bool lock_free_read_possible(KIV* k) {
  return k->locks.enabled() && k->file.maps_reads() &&
         k->locks.held(Locks::writer) == LockMode::none &&
         k->locks.held(Locks::data) == LockMode::none && !k->in_tx && !k->batch.active &&
         k->recovered.empty();
}

template <class Attempt>
bool seqlock_read(KIV* k, Attempt&& attempt) {
  constexpr int kTries = 64;
  // After a restart, durable commits may wait to be replayed: only a reader
  // under the lock lays them over the file.
  if (!kiv::same_boot(k) && (kiv::durable_tail(k) || kiv::interval_open(k))) return false;
  for (int i = 0; i < kTries; ++i) {
    const uint8_t* p = k->file.view(kiv::kOffCommitSeq, 16);
    if (!p) return false;
    uint64_t before = __atomic_load_n(reinterpret_cast<const uint64_t*>(p), __ATOMIC_ACQUIRE);
    // An odd sequence left behind by a dead process counts as even.
    bool quiet = !(before & 1) || before == k->stale_seq;
    if (kiv::load32(p + 8) == kiv::kSlotMagic && quiet) return false;
    if (!quiet) {
      sched_yield();
      continue;
    }
    attempt();
    std::atomic_thread_fence(std::memory_order_acquire);
    p = k->file.view(kiv::kOffCommitSeq, 8);  // the attempt may have moved the mapping
    if (p && __atomic_load_n(reinterpret_cast<const uint64_t*>(p), __ATOMIC_ACQUIRE) == before)
      return true;
  }
  return false;
}

// One lookup of a key; a found value is copied into `value` (malloc'ed).
// A reader without locks (`in_place`) reads the mapping in one pass first.
Status lookup(KIV* k, std::string_view key, bool copy, bool& found, Datum& value,
              bool in_place = false) {
  kiv::Block b;
  Status s;
  kiv::Quick q = in_place ? kiv::find_in_place(k, key, copy, b) : kiv::Quick::unsure;
  if (q == kiv::Quick::unsure) {
    kiv::Found f;
    s = kiv::find(k, key, copy, f, &b);
    found = s.ok() && f.found;
  } else {
    found = q == kiv::Quick::found;
  }
  if (!found || !copy) return s;
  auto* bytes = static_cast<unsigned char*>(std::malloc(b.value_len ? b.value_len : 1));
  if (!bytes) return kiv::error(KIV_ERR_OOM, "out of memory");
  std::memcpy(bytes, b.value, b.value_len);
  value = Datum{bytes, b.value_len};
  return s;
}

// A fetch or an existence check: lock-free where it can be, else under the
// shared lock.
Status read_key(KIV* k, std::string_view key, bool copy, bool& found, Datum& value) {
  Status s;
  if (lock_free_read_possible(k)) {
    auto attempt = [&] {
      std::free(value.bytes);
      value = Datum{nullptr, 0};
      s = lookup(k, key, copy, found, value, true);
    };
    if (seqlock_read(k, attempt)) return s;
    std::free(value.bytes);
    value = Datum{nullptr, 0};
  }
  ReadScope r(k);
  s = r.begin();
  if (s.ok()) s = lookup(k, key, copy, found, value);
  return s;
}

// After a commit that may not be on disk the handle writes no more.
Status refused_after_unsynced() {
  Status s = kiv::error(KIV_ERR_UNSYNCED,
                        "an earlier commit of this handle may not be on disk; reopen the "
                        "database to write again");
  s.sys_errno = EIO;
  return s;
}

// A transaction one of whose stores or deletes failed half-way.
Status transaction_failed(KIV* k, const char* what_now) {
  Status s = kiv::error(KIV_ERR_IO, "the transaction failed at an earlier store or delete (" +
                                        k->tx_failure + "); " + what_now);
  s.sys_errno = k->tx_failure_errno;
  return s;
}

// A store or delete: inside a transaction it joins the batch; outside one it
// takes both lock bytes (unless held already) and commits at once.
class WriteScope {
 public:
  explicit WriteScope(KIV* k) : k_(k) {}
  ~WriteScope() {
    if (!k_->in_tx) k_->batch.reset();
    if (took_) k_->locks.release_both();
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  Status begin() {
    if (!k_->writable) return kiv::error(KIV_ERR_RDONLY, "database opened read-only");
    if (k_->unsynced) return refused_after_unsynced();
    if (k_->in_tx) {
      if (k_->batch.failed) return transaction_failed(k_, "cancel it");
      // A handle without locks only read a dead writer's commit so far.
      if (!k_->recovered.empty()) return kiv::sync_view(k_, true);
      return kiv::ok();
    }
    if (k_->locks.held(Locks::writer) != LockMode::exclusive) {
      if (k_->locks.held(Locks::data) != LockMode::none)
        return kiv::error(KIV_ERR_LOCK, "cannot write under a read lock");
      if (!k_->locks.acquire_both()) return lock_error();
      took_ = true;
    }
    if (Status s = kiv::sync_view(k_, true); !s.ok()) return s;
    // This commit will not be durable: the interval mark is set (and
    // flushed) before it changes anything in place.
    if (Status s = kiv::begin_interval(k_); !s.ok()) return s;
    kiv::begin_batch(k_);
    return kiv::ok();
  }

  Status end(Status s) {
    if (k_->in_tx || !s.ok()) return s;
    return kiv::commit(k_, false);
  }

  // Runs a store or delete. One that runs out of memory may have changed
  // part of the batch: in a transaction that fails the transaction (outside
  // one the batch is dropped on the way out).
  template <class Op>
  Status run(Op&& op) {
    try {
      return end(op());
    } catch (const std::bad_alloc&) {
      Status s = kiv::error(KIV_ERR_OOM, "out of memory");
      return k_->in_tx ? kiv::fail_batch(k_, s) : s;
    }
  }

 private:
  KIV* k_;
  bool took_ = false;
};

std::unique_ptr<KIV> fail_open(std::unique_ptr<KIV> k, int err, const std::string& message) {
  kiv::log(k.get(), KIV_LOG_ERROR, k->name + ": " + message);
  k.reset();
  errno = err;
  return nullptr;
}

uint32_t check_hash(KIV* k) {
  Datum d{reinterpret_cast<unsigned char*>(const_cast<char*>(kiv::kHashCheckKey)),
          sizeof(kiv::kHashCheckKey) - 1};
  return k->hash_fn ? k->hash_fn(&d) : kiv::default_hash(&d);
}

// Writes the header page of a new database and allocates its bucket table
// (zeros). The caller holds both lock bytes.
bool initialise(KIV* k, uint64_t hash_size) {
  using namespace kiv;
  std::vector<uint8_t> page(kHeaderPage, 0);
  FileHeader h;
  h.version = kVersion;
  h.hash_size = static_cast<uint32_t>(hash_size);
  h.hash_id = k->hash_fn ? kHashIdCustom : kHashIdDefault;
  h.hash_check = check_hash(k);
  encode_file_header(h, page.data());
  uint64_t start = data_start(hash_size);
  store64(page.data() + kOffDataEnd, start);
  store64(page.data() + kOffDataEndMirror, ~start);
  store64(page.data() + kOffBuckets, hash_size);
  current_boot_id(page.data() + kOffBootId);
  // The table is allocated before the header names it: a database that
  // does not fit is refused here rather than faulting a reader later. The
  // flush puts the new database on disk before its creator says so: a power
  // cut after the open returned finds a database, not a file of zeros.
  return k->file.allocate(kHeaderPage, start - kHeaderPage) &&
         k->file.write_at(page.data(), page.size(), 0) && k->file.sync();
}

// A database is never kept on standard input, output or error: a process
// started with one of them closed would otherwise print into the file.
// Such a descriptor is moved above 2.
util::unique_fd above_standard(int opened) {
  util::unique_fd fd(opened);
  if (!fd || fd.get() > 2) return fd;
  util::unique_fd moved(fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  int e = errno;
  fd.reset();
  errno = e;
  return moved;
}

// Opens the file. A path that is not a regular file (a FIFO, a device) is
// refused before anything could block on it. `created` tells whether this
// call made the file.
util::unique_fd open_file(const std::string& name, int open_flags, mode_t mode, bool& created) {
  created = false;
  int base = (open_flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC | O_NONBLOCK;
  if (!(open_flags & O_CREAT)) return above_standard(::open(name.c_str(), base));
  if (open_flags & O_EXCL) {
    int fd = ::open(name.c_str(), base | O_CREAT | O_EXCL, mode);
    created = fd >= 0;
    return above_standard(fd);
  }
  // Whether the file is new decides whether a failed creation removes it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(name.c_str(), base);
    if (fd >= 0 || errno != ENOENT) return above_standard(fd);
    fd = ::open(name.c_str(), base | O_CREAT | O_EXCL, mode);
    if (fd >= 0 || errno != EEXIST) {
      created = fd >= 0;
      return above_standard(fd);
    }
  }
  return util::unique_fd();
}

// Whether the file is a database not yet created: empty, or (left by a
// creator that ended before writing the header page) nothing but zeros as
// long as a bucket table can be. A file with data anywhere is not.
bool unfinished(kiv::File& f) {
  int64_t size = f.size();
  if (size == 0) return true;
  if (size < 0 || static_cast<uint64_t>(size) > kiv::data_start(kiv::kMaxHashSize)) return false;
  uint8_t buf[64 << 10];
  // A database's header is met in the first read, which is kept short.
  size_t step = kiv::kHeaderBytes;
  for (uint64_t off = 0; off < static_cast<uint64_t>(size); off += step, step = sizeof buf) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(step, size - off));
    if (!f.read_at(buf, n, off)) return false;
    for (size_t i = 0; i < n; ++i)
      if (buf[i] != 0) return false;
  }
  return true;
}

// Removes a file this open created and could not make a database of, unless
// the name meanwhile refers to another file.
void remove_created(const std::string& name, int fd) {
  struct stat mine, now;
  if (fstat(fd, &mine) == 0 && stat(name.c_str(), &now) == 0 && mine.st_dev == now.st_dev &&
      mine.st_ino == now.st_ino)
    unlink(name.c_str());
}

std::unique_ptr<KIV> open_db(std::unique_ptr<KIV> k, int hash_size, int open_flags, mode_t mode) {
  using namespace kiv;
  if (hash_size < 0 || static_cast<uint64_t>(hash_size) > kMaxHashSize)
    return fail_open(std::move(k), EINVAL,
                     "hash size " + std::to_string(hash_size) + " out of range");
  if ((open_flags & O_ACCMODE) == O_WRONLY) open_flags = (open_flags & ~O_ACCMODE) | O_RDWR;
  k->writable = (open_flags & O_ACCMODE) != O_RDONLY;
  bool created = false;
  util::unique_fd opened = open_file(k->name, open_flags, mode, created);
  if (!opened) {
    int e = errno;
    return fail_open(std::move(k), e, std::string("cannot open: ") + strerror(e));
  }
  const int fd = opened.get();
  k->file.adopt(std::move(opened), k->writable);
  k->locks.attach(fd, !k->nolock);
  struct stat st;
  if (fstat(fd, &st) != 0) return fail_open(std::move(k), errno, "cannot stat");
  if (!S_ISREG(st.st_mode)) return fail_open(std::move(k), EINVAL, "not a regular file");
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    return fail_open(std::move(k), errno, "cannot set the file's flags");

  // An empty file, or one of zeros, is a database being created (its
  // creator holds both lock bytes until the header page is written), or
  // one whose creator ended before it was done.
  if (unfinished(k->file)) {
    bool good = false;
    if (k->writable) {
      if (!k->locks.wait_for_creator(true)) return fail_open(std::move(k), errno, "cannot lock");
      good = !unfinished(k->file);
      // A file of zeros is completed only by an open that may create: it
      // was left by a creator that ended half-way. An empty one is new.
      bool complete = !good && ((open_flags & O_CREAT) || k->file.size() == 0);
      if (complete) {
        bool leftover = k->file.size() != 0;
        good = initialise(k.get(), hash_size ? static_cast<uint64_t>(hash_size) : kDefaultHashSize);
        int e = errno;
        if (!good && created) remove_created(k->name, fd);
        if (good && leftover)
          log(k.get(), KIV_LOG_WARNING,
              k->name + ": completed a database whose creator ended before writing its header");
        if (!good) {
          k->locks.end_creation();
          return fail_open(std::move(k), e, std::string("cannot create: ") + strerror(e));
        }
      }
      k->locks.end_creation();
    } else {
      // The creator may not have taken its locks yet: an empty file is
      // looked at again for a moment.
      for (int tries = 0; !good && tries < 100; ++tries) {
        if (!k->locks.wait_for_creator(false)) return fail_open(std::move(k), errno, "cannot lock");
        good = !unfinished(k->file);
        if (good || k->file.size() != 0) break;
        usleep(2000);
      }
    }
    if (!good)
      return fail_open(std::move(k), EINVAL,
                       "not a kiv database: its creation was never finished (its creator ended "
                       "first); opening it writable with O_CREAT creates it anew");
  }

  uint8_t h[kHeaderBytes];
  int64_t size = k->file.size();
  if (size < static_cast<int64_t>(kHeaderBytes) || !k->file.read_at(h, sizeof h, 0))
    return fail_open(std::move(k), EINVAL, "not a kiv database (too short)");
  FileHeader header;
  const char* bad = nullptr;
  if (!decode_file_header(h, header, bad)) return fail_open(std::move(k), EINVAL, bad);
  if (header.version != kVersion) {
    std::string why = "format version ";
    why += std::to_string(header.version);
    why += " not supported (this library reads version ";
    why += std::to_string(kVersion);
    why += ": dump the file with the kivdump of its own version and restore it with this one)";
    return fail_open(std::move(k), EINVAL, why);
  }
  k->hash_size = header.hash_size;
  if (k->hash_size == 0 || k->hash_size > kMaxHashSize)
    return fail_open(std::move(k), EINVAL, "file header damaged (hash size)");
  bool custom = header.hash_id == kHashIdCustom;
  if ((!k->hash_fn && custom) || check_hash(k.get()) != header.hash_check)
    return fail_open(std::move(k), EINVAL,
                     "the database was made with another hash function than the one given");
  k->data_start = data_start(k->hash_size);
  // A file with holes (a sparse copy) must not be read through a shared
  // mapping on a full tmpfs: touching a hole there raises SIGBUS. A writer
  // fills them (it must, to write) or fails; a reader reads with pread.
  if (k->file.has_holes()) {
    int64_t file_size = k->file.size();
    if (k->writable && (file_size < 0 || !k->file.allocate(0, static_cast<uint64_t>(file_size)))) {
      int e = errno;
      return fail_open(
          std::move(k), e,
          std::string("the file has holes (a sparse copy) that cannot be filled: ") + strerror(e));
    }
    if (!k->writable) {
      k->file.read_without_mapping();
      log(k.get(), KIV_LOG_TRACE,
          k->name + ": the file has holes (a sparse copy): read without mapping it");
    }
  }
  k->file.write_through_mapping(kHeaderPage);
  if (!k->file.remap()) return fail_open(std::move(k), errno, "cannot map");
  // What a restart left of commits that were not durable is recovered at
  // once: by a writable handle under the writer byte, for a read-only one by
  // a writable handle of its own, if it can have one.
  if (k->writable && !same_boot(k.get()) && interval_open(k.get())) {
    if (!k->locks.acquire(Locks::writer, LockMode::exclusive))
      return fail_open(std::move(k), errno, "cannot lock");
    Status s = sync_view(k.get());
    k->locks.release(Locks::writer, LockMode::exclusive);
    if (!s.ok()) return fail_open(std::move(k), s.sys_errno ? s.sys_errno : EIO, s.message);
  } else if (!k->writable && !same_boot(k.get()) && interval_open(k.get())) {
    KIV* w = kiv_open_ex(k->name.c_str(), 0, 0, O_RDWR, 0, &k->log, k->hash_fn);
    bool done = w && kiv_lockall(w) == 0 && kiv_unlockall(w) == 0;
    int e = errno;
    if (w) kiv_close(w);
    if (!done)
      return fail_open(std::move(k), e ? e : EIO,
                       "a system restart left commits that were not durable, and recovering them "
                       "needs write access: open the database once for writing");
  }
  return k;
}

// Forgets the transaction's batch. Records it wrote past the end of data
// belong to nothing now: they are wiped, so that not even a rescue of a file
// whose end of data is later damaged can take them for live ones. The file
// keeps its size.
void discard_batch(KIV* k) {
  uint64_t written = k->batch.appended_end;
  k->batch.reset();
  uint64_t end;
  if (written != 0 && kiv::data_end(k, end).ok() && written > end) {
    (void)k->file.wipe(end, written - end);
    // In an interval the records wiped carry sequence numbers that the next
    // commits take: the wipe reaches the disk first, or a restart could
    // take one of them for a commit.
    if (kiv::interval_open(k)) (void)k->file.sync();
  }
}

void end_transaction(KIV* k) {
  k->in_tx = false;
  k->batch.reset();
  if (k->writable)
    k->locks.release(Locks::writer, LockMode::exclusive);
  else
    k->locks.release(Locks::data, LockMode::shared);
}

int traverse(KIV* k, kiv_traverse_func fn, void* priv, bool read_only) {
  return guarded(k, [&] {
    // A traversal that may write holds the writer byte throughout, so that
    // its callback can store and delete without waiting on another writer
    // that waits on this traversal.
    bool take_writer = !read_only && k->writable &&
                       k->locks.held(Locks::writer) == LockMode::none &&
                       k->locks.held(Locks::data) == LockMode::none;
    if (take_writer && !k->locks.acquire(Locks::writer, LockMode::exclusive))
      return finish(k, lock_error());
    int count = 0;
    Status s;
    {
      ReadScope r(k);
      s = r.begin();
      if (s.ok()) s = kiv::scan(k, fn, priv, count);
    }
    if (take_writer) k->locks.release(Locks::writer, LockMode::exclusive);
    if (finish(k, s) != 0) return -1;
    return count;
  });
}

}  // namespace

extern "C" {

KIV* kiv_open_ex(const char* name, int hash_size, int kiv_flags, int open_flags, mode_t mode,
                 const struct kiv_logging_context* log_ctx, kiv_hash_func hash_fn) {
  if (!name) {
    errno = EINVAL;
    return nullptr;
  }
  try {
    auto k = std::make_unique<KIV>();
    k->name = name;
    if (log_ctx) k->log = *log_ctx;
    k->hash_fn = hash_fn;
    k->nolock = (kiv_flags & KIV_NOLOCK) != 0;
    return open_db(std::move(k), hash_size, open_flags, mode).release();
  } catch (...) {
    errno = ENOMEM;
    return nullptr;
  }
}

KIV* kiv_open(const char* name, int hash_size, int kiv_flags, int open_flags, mode_t mode) {
  return kiv_open_ex(name, hash_size, kiv_flags, open_flags, mode, nullptr, nullptr);
}

int kiv_close(KIV* k) {
  if (!k) {
    errno = EINVAL;
    return -1;
  }
  std::unique_ptr<KIV> owned(k);
  // A close writes nothing but what cancelling its own transaction takes.
  if (k->in_tx) kiv_transaction_cancel(k);
  if (k->lockall_write > 0) {
    // The close ends kiv_lockall(): the sequence becomes even again.
    k->lockall_write = 0;
    try {
      (void)kiv::mark_lockall(k);
    } catch (...) {
    }
  }
  k->locks.drop_all();
  return k->file.close() ? 0 : -1;
}

const char* kiv_name(KIV* k) { return k ? k->name.c_str() : nullptr; }
int kiv_fd(KIV* k) { return k ? k->file.fd() : -1; }
int kiv_hash_size(KIV* k) { return k ? static_cast<int>(k->hash_size) : -1; }

enum kiv_error kiv_error(KIV* k) { return k ? k->err : KIV_ERR_EINVAL; }

const char* kiv_errorstr(KIV* k) {
  if (!k) return "no database handle";
  if (k->err == KIV_SUCCESS || k->errmsg.empty()) return code_text(k->err);
  return k->errmsg.c_str();
}

int kiv_storev(KIV* k, Datum key, const Datum* values, int count, int flag) {
  return guarded(k, [&] {
    if (!valid_datum(key) || count < 0 || (count > 0 && !values) ||
        (flag != 0 && flag != KIV_REPLACE && flag != KIV_INSERT))
      return finish(k, kiv::error(KIV_ERR_EINVAL, "invalid argument"));
    for (int i = 0; i < count; ++i)
      if (!valid_datum(values[i])) return finish(k, kiv::error(KIV_ERR_EINVAL, "invalid value"));
    WriteScope w(k);
    Status s = w.begin();
    if (s.ok()) s = w.run([&] { return kiv::store(k, as_view(key), values, count, flag); });
    return finish(k, s);
  });
}

int kiv_store(KIV* k, Datum key, Datum value, int flag) {
  return kiv_storev(k, key, &value, 1, flag);
}

int kiv_delete(KIV* k, Datum key) {
  return guarded(k, [&] {
    if (!valid_datum(key)) return finish(k, kiv::error(KIV_ERR_EINVAL, "invalid key"));
    WriteScope w(k);
    Status s = w.begin();
    if (s.ok()) s = w.run([&] { return kiv::remove(k, as_view(key)); });
    return finish(k, s);
  });
}

Datum kiv_fetch(KIV* k, Datum key) {
  Datum got{nullptr, 0};
  guarded(k, [&] {
    if (!valid_datum(key)) return finish(k, kiv::error(KIV_ERR_EINVAL, "invalid key"));
    bool found = false;
    Status s = read_key(k, as_view(key), true, found, got);
    if (s.ok() && !found) s = kiv::error(KIV_ERR_NOEXIST, "no such key");
    if (!s.ok()) {
      std::free(got.bytes);
      got = Datum{nullptr, 0};
    }
    return finish(k, s);
  });
  return got;
}

int kiv_exists(KIV* k, Datum key) {
  if (!k || !valid_datum(key)) return 0;
  int result = 0;
  guarded(k, [&] {
    bool found = false;
    Datum unused{nullptr, 0};
    Status s = read_key(k, as_view(key), false, found, unused);
    result = s.ok() && found ? 1 : 0;
    return finish(k, s);
  });
  return result;
}

int kiv_traverse(KIV* k, kiv_traverse_func fn, void* priv) { return traverse(k, fn, priv, false); }
int kiv_traverse_read(KIV* k, kiv_traverse_func fn, void* priv) {
  return traverse(k, fn, priv, true);
}

int kiv_lockall(KIV* k) {
  return guarded(k, [&] {
    if (!k->writable) return finish(k, kiv::error(KIV_ERR_RDONLY, "database opened read-only"));
    if (k->unsynced) return finish(k, refused_after_unsynced());
    if (k->locks.held(Locks::data) != LockMode::none &&
        k->locks.held(Locks::writer) == LockMode::none)
      return finish(k, kiv::error(KIV_ERR_LOCK, "cannot lock for writing under a read lock"));
    if (!k->locks.acquire(Locks::writer, LockMode::exclusive)) return finish(k, lock_error());
    if (!k->locks.acquire(Locks::data, LockMode::exclusive)) {
      Status s = lock_error();
      k->locks.release(Locks::writer, LockMode::exclusive);
      return finish(k, s);
    }
    Status s = kiv::sync_view(k);
    k->lockall_write++;
    if (s.ok() && k->lockall_write == 1) s = kiv::mark_lockall(k);
    return finish(k, s);
  });
}

int kiv_unlockall(KIV* k) {
  return guarded(k, [&] {
    if (k->lockall_write == 0) return finish(k, kiv::error(KIV_ERR_LOCK, "not locked"));
    k->lockall_write--;
    Status s = k->lockall_write == 0 ? kiv::mark_lockall(k) : kiv::ok();
    k->locks.release(Locks::data, LockMode::exclusive);
    k->locks.release(Locks::writer, LockMode::exclusive);
    return finish(k, s);
  });
}

int kiv_lockall_read(KIV* k) {
  return guarded(k, [&] {
    if (!k->locks.acquire(Locks::data, LockMode::shared)) return finish(k, lock_error());
    k->lockall_read++;
    return finish(k, kiv::sync_view(k));
  });
}

int kiv_unlockall_read(KIV* k) {
  return guarded(k, [&] {
    if (k->lockall_read == 0) return finish(k, kiv::error(KIV_ERR_LOCK, "not locked"));
    k->lockall_read--;
    k->locks.release(Locks::data, LockMode::shared);
    return finish(k, kiv::ok());
  });
}

int kiv_transaction_start(KIV* k) {
  return guarded(k, [&] {
    if (k->in_tx) return finish(k, kiv::error(KIV_ERR_NESTING, "transaction already open"));
    if (k->writable) {
      if (k->unsynced) return finish(k, refused_after_unsynced());
      if (k->locks.held(Locks::data) != LockMode::none &&
          k->locks.held(Locks::writer) == LockMode::none)
        return finish(k, kiv::error(KIV_ERR_LOCK, "cannot start a transaction under a read lock"));
      if (!k->locks.acquire(Locks::writer, LockMode::exclusive)) return finish(k, lock_error());
      if (Status s = kiv::sync_view(k); !s.ok()) {
        k->locks.release(Locks::writer, LockMode::exclusive);
        return finish(k, s);
      }
      kiv::begin_batch(k);
      k->batch.use_table(k->hash_size);
      // In an interval a transaction's records skip one sequence number: a
      // restart that rebuilds from the records never takes them for commits
      // that were not durable (only the transaction's slot makes them count).
      if (kiv::interval_open(k)) {
        uint64_t seq = 0;
        kiv::read_word(k, kiv::kOffSeq, seq);
        k->batch.set(kiv::kOffSeq, seq + 1);
      }
    } else {
      // A read-only handle cannot keep writers out; it keeps its view still
      // by holding the data byte, which makes writers wait at their commit.
      if (!k->locks.acquire(Locks::data, LockMode::shared)) return finish(k, lock_error());
      if (Status s = kiv::sync_view(k); !s.ok()) {
        k->locks.release(Locks::data, LockMode::shared);
        return finish(k, s);
      }
    }
    k->in_tx = true;
    return finish(k, kiv::ok());
  });
}

int kiv_transaction_commit(KIV* k) {
  return guarded(k, [&] {
    if (!k->in_tx) return finish(k, kiv::error(KIV_ERR_EINVAL, "no transaction open"));
    Status s;
    try {
      if (k->writable && k->batch.failed) {
        s = transaction_failed(k, "nothing of it was committed");
      } else if (k->writable) {
        s = kiv::catch_up(k);
        if (s.ok()) s = kiv::commit(k, true);
      }
    } catch (const std::bad_alloc&) {
      s = kiv::error(KIV_ERR_OOM, "out of memory");
    }
    // A commit that failed before its commit point left nothing of it in
    // the database: what it wrote past the end of data is wiped as by a
    // cancel. One that failed after it has taken effect.
    if (!s.ok() && s.code != KIV_ERR_UNSYNCED && k->writable) discard_batch(k);
    end_transaction(k);
    return finish(k, s);
  });
}

int kiv_transaction_cancel(KIV* k) {
  return guarded(k, [&] {
    if (!k->in_tx) return finish(k, kiv::error(KIV_ERR_EINVAL, "no transaction open"));
    if (k->writable) discard_batch(k);
    end_transaction(k);
    return finish(k, kiv::ok());
  });
}

int kiv_rescue(KIV* k, kiv_rescue_func fn, void* priv) {
  if (!fn) return errno = EINVAL, -1;
  return guarded(k, [&] {
    // Take the shared lock if it can be had; a damaged file is read anyway.
    bool held = k->locks.acquire(Locks::data, LockMode::shared);
    Status s = k->file.remap() ? kiv::ok() : kiv::io_error("cannot read the file");
    if (s.ok()) (void)kiv::sync_view(k);
    if (s.ok()) s = kiv::rescue(k, fn, priv);
    if (held) k->locks.release(Locks::data, LockMode::shared);
    return finish(k, s);
  });
}

}  // extern "C"
