// The directory's records in libkiv, and transactions nested over libkiv's
// single level.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "layout.h"
#include "vyr_internal.h"

namespace vyr {

namespace {

struct FreeBytes {
  void operator()(unsigned char* p) const { std::free(p); }
};

Datum datum(std::string_view s) {
  return Datum{reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), s.size()};
}

int count_one(KIV*, Datum, Datum, void* seen) {
  *static_cast<bool*>(seen) = true;
  return 1;
}

}  // namespace

Store::~Store() {
  if (kiv_) kiv_close(kiv_);  // cancels an open transaction
}

int Store::open(const std::string& path, bool create, bool rdonly, bool lazy, std::string& error) {
  if (rdonly) return open_now(path, Make::kNothing, true, error);
  if (!lazy) return open_now(path, create ? Make::kFile : Make::kDirectory, false, error);
  // A file that holds no directory yet is made one by the first write that
  // makes entries (make_pending()), not here: a handle that only reads or
  // deletes leaves it as it is. Until then it says why it cannot be read,
  // as a connect without create would.
  std::string reason;
  if (open_now(path, Make::kNothing, false, reason) == VYR_SUCCESS) return VYR_SUCCESS;
  if (!holds_no_directory_) {
    error = std::move(reason);
    return VYR_ERR_OPERATIONS_ERROR;
  }
  pending_path_ = path;
  pending_reason_ = std::move(reason);
  return VYR_SUCCESS;
}

int Store::make_pending(std::string& error) {
  if (pending_path_.empty()) return VYR_SUCCESS;
  int rc = open_now(pending_path_, Make::kFile, false, error);
  if (rc == VYR_SUCCESS) {
    pending_path_.clear();
    pending_reason_.clear();
  }
  return rc;
}

const std::string& Store::closed_reason() const {
  static const std::string not_connected = "no database is connected";
  return pending_path_.empty() ? not_connected : pending_reason_;
}

int Store::open_now(const std::string& path, Make make, bool rdonly, std::string& error) {
  // A failure half way (out of memory) leaves no file open, and no
  // transaction holding its writer lock.
  try {
    return open_file(path, make, rdonly, error);
  } catch (...) {
    if (kiv_) kiv_close(kiv_);
    kiv_ = nullptr;
    kiv_txn_ = false;
    levels_.clear();
    dirty_.clear();
    throw;
  }
}

int Store::open_file(const std::string& path, Make make, bool rdonly, std::string& error) {
  bool create = make == Make::kFile;
  holds_no_directory_ = false;
  struct stat st;
  errno = 0;
  bool missing = ::stat(path.c_str(), &st) != 0;
  if (!missing && !S_ISREG(st.st_mode)) {
    // libkiv would say only "Invalid argument" of these.
    const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "something other than a regular file";
    error = "'" + path + "' is " + what + ", not a database file";
    return VYR_ERR_OPERATIONS_ERROR;
  }
  bool fresh = missing || st.st_size == 0;
  if (fresh && !create) {
    holds_no_directory_ = errno == 0 || errno == ENOENT;
    error = errno ? "cannot open '" + path + "': " + std::strerror(errno)
                  : "'" + path + "' is empty, not a directory database";
    return VYR_ERR_OPERATIONS_ERROR;
  }
  int flags = rdonly ? O_RDONLY : (O_RDWR | (create ? O_CREAT : 0));
  kiv_ = kiv_open(path.c_str(), fresh ? layout::kHashSize : 0, KIV_DEFAULT, flags, 0666);
  if (!kiv_) {
    error = "cannot open '" + path + "': " + std::strerror(errno);
    return VYR_ERR_OPERATIONS_ERROR;
  }
  rdonly_ = rdonly;
  auto meta = get(layout::kMetaKey);
  if (!meta && !failed_ && !rdonly && make != Make::kNothing) {
    meta = set_up(path, error);
    if (!error.empty()) {
      kiv_close(kiv_);
      kiv_ = nullptr;
      return VYR_ERR_OPERATIONS_ERROR;
    }
  }
  if (meta) {
    if (meta->size() != layout::kMetaSize || std::memcmp(meta->data(), layout::kMagic, 4) != 0) {
      error = "'" + path + "' is not a directory database";
    } else if (uint32_t v = layout::get_u32(*meta, 4);
               v > layout::kVersion || v < layout::kVersionDetachedList) {
      error = "'" + path + "' has directory format version " + std::to_string(v) +
              ", this library knows " + std::to_string(layout::kVersion);
      // Version 1 normalised DNs by ASCII case only.
      if (v < layout::kVersionDetachedList)
        error +=
            ": dump it as LDIF with the vyrsearch of the older version and load that "
            "into a new file with this vyradd";
    } else if (v != layout::kVersion && rdonly) {
      // Its records are rewritten by a connect that may write.
      error = "'" + path + "' has directory format version " + std::to_string(v) +
              ", which this library reads once it is upgraded to version " +
              std::to_string(layout::kVersion) +
              ": open it once for writing (for example, vyradd -H FILE /dev/null)";
    } else {
      version_ = layout::get_u32(*meta, 4);
      return VYR_SUCCESS;
    }
  } else if (failed_) {
    error = "cannot read '" + path + "': " + failure_;
  } else {
    holds_no_directory_ = !rdonly;
    error = "'" + path + "' is not a directory database";
  }
  kiv_close(kiv_);
  kiv_ = nullptr;
  return VYR_ERR_OPERATIONS_ERROR;
}

// Makes a directory of an empty key-value file. Another process may be
// doing the same, or may have done it and added entries since this one
// looked: so the file is looked at again under the writer lock, and set up
// in that same transaction only if it still holds nothing. Returns the
// directory's "@vyr" record as it is now (nullopt with error set on a
// failure, or when the file holds other records).
std::optional<Bytes> Store::set_up(const std::string& path, std::string& error) {
  if (begin(error) != VYR_SUCCESS) return std::nullopt;
  auto meta = get(layout::kMetaKey);
  bool any = meta.has_value();
  if (!any && !failed_ && kiv_traverse(kiv_, count_one, &any) < 0)
    error = "cannot read '" + path + "': " + kiv_errorstr(kiv_);
  else if (failed_)
    error = "cannot read '" + path + "': " + failure_;
  if (any || !error.empty()) {
    std::string ignored;
    cancel(ignored);
    return meta;  // another process's directory, checked by the caller
  }
  next_id_ = layout::kFirstId;
  version_ = layout::kVersion;
  meta_dirty_ = true;
  layout::Node empty;
  put(layout::node_key(layout::kRootId), layout::encode_node(empty));
  put(layout::node_key(layout::kDetachedId), layout::encode_node(empty));
  if (commit(error) != VYR_SUCCESS) return std::nullopt;
  return get(layout::kMetaKey);
}

void Store::fail(const char* what) {
  // Called on the way out of failed operations too, where it must not
  // throw: without memory for the words the failure stands alone.
  try {
    if (!failed_) failure_ = std::string(what) + ": " + kiv_errorstr(kiv_);
  } catch (...) {
    failure_.clear();
  }
  failed_ = true;
}

void Store::damage(std::string_view what) {
  if (!failed_) {
    failure_ = "the directory's index is damaged: ";
    failure_.append(what);
  }
  failed_ = true;
}

void Store::fail_transaction(const char* why) noexcept {
  if (!kiv_txn_) return;
  try {
    if (!failed_) failure_ = why;
  } catch (...) {
    failure_.clear();
  }
  failed_ = true;
}

void Store::load_meta() {
  auto meta = get(layout::kMetaKey);
  bool ok = meta && meta->size() == layout::kMetaSize;
  next_id_ = ok ? layout::get_u64(*meta, 8) : layout::kFirstId;
  version_ = ok ? layout::get_u32(*meta, 4) : layout::kVersion;
  meta_dirty_ = false;
}

uint64_t Store::id_limit() {
  if (kiv_txn_) return next_id_;
  auto meta = get(layout::kMetaKey);
  return meta && meta->size() == layout::kMetaSize ? layout::get_u64(*meta, 8) : 0;
}

void Store::mark_upgraded() {
  version_ = layout::kVersion;
  meta_dirty_ = true;
}

void Store::store_meta() {
  std::string m(layout::kMagic, 4);
  layout::put_u32(m, version_);
  layout::put_u64(m, next_id_);
  put(layout::kMetaKey, m);
  meta_dirty_ = false;
}

namespace {
constexpr size_t kMaxDirty = 16384;

// Nodes and chunks of child ids, which change with every child added or
// deleted, wait in memory inside a transaction (see Store::dirty_).
bool deferred(std::string_view key) { return !key.empty() && (key[0] == 'n' || key[0] == 'k'); }
}  // namespace

// After a failed write the transaction can only be cancelled: writes stop
// there, rather than go on in a batch whose last write did not complete.
void Store::flush() {
  for (const auto& [key, value] : dirty_)
    if (failed_ || kiv_store(kiv_, datum(key), datum(value), KIV_REPLACE) != 0) {
      fail("cannot write");
      break;
    }
  dirty_.clear();
}

uint64_t Store::allocate_id() {
  meta_dirty_ = true;
  return next_id_++;
}

int Store::begin(std::string& error) {
  if (!kiv_) {
    error = closed_reason();
    return VYR_ERR_OPERATIONS_ERROR;
  }
  hint_valid_ = false;
  if (kiv_txn_) {
    flush();
    // Nothing written yet: the level's cancel needs no prior values.
    levels_.push_back(Level{written_, {}});
    return VYR_SUCCESS;
  }
  if (kiv_transaction_start(kiv_) != 0) {
    error = std::string("cannot start a transaction: ") + kiv_errorstr(kiv_);
    return VYR_ERR_BUSY;
  }
  kiv_txn_ = true;
  written_ = false;
  failed_ = false;
  failure_.clear();
  try {
    load_meta();
  } catch (...) {
    // Not begun after all: no caller would end it.
    kiv_transaction_cancel(kiv_);
    kiv_txn_ = false;
    throw;
  }
  return VYR_SUCCESS;
}

int Store::commit(std::string& error) {
  if (!kiv_txn_) {
    error = "no transaction is open";
    return VYR_ERR_OPERATIONS_ERROR;
  }
  flush();
  hint_valid_ = false;
  if (!levels_.empty()) {
    if (failed_) {
      // The level's own priors still go back at the outermost cancel.
      error = "transaction failed: " + failure_;
      cancel(error);
      return VYR_ERR_OPERATIONS_ERROR;
    }
    auto top = std::move(levels_.back());
    levels_.pop_back();
    if (!levels_.empty() && levels_.back().recorded) {
      auto& below = levels_.back().priors;
      for (auto& [key, prior] : top.priors) below.try_emplace(key, std::move(prior));
    }
    return VYR_SUCCESS;
  }
  if (meta_dirty_ && !rdonly_) store_meta();
  if (failed_) {
    error = "transaction failed: " + failure_;
    kiv_transaction_cancel(kiv_);
    kiv_txn_ = false;
    return VYR_ERR_OPERATIONS_ERROR;
  }
  int rc = kiv_transaction_commit(kiv_);
  kiv_txn_ = false;
  if (rc != 0) {
    error = std::string("cannot commit: ") + kiv_errorstr(kiv_);
    kiv_transaction_cancel(kiv_);
    return VYR_ERR_OPERATIONS_ERROR;
  }
  return VYR_SUCCESS;
}

int Store::cancel(std::string& error) {
  if (!kiv_txn_) {
    error = "no transaction is open";
    return VYR_ERR_OPERATIONS_ERROR;
  }
  hint_valid_ = false;
  if (!levels_.empty() && !levels_.back().recorded) {
    levels_.pop_back();
    restart();
    return VYR_SUCCESS;
  }
  if (!levels_.empty()) {
    flush();
    auto top = std::move(levels_.back());
    levels_.pop_back();
    for (auto& [key, prior] : top.priors) {
      int rc = prior ? kiv_store(kiv_, datum(key), datum(*prior), KIV_REPLACE)
                     : kiv_delete(kiv_, datum(key));
      if (rc != 0 && !(!prior && kiv_error(kiv_) == KIV_ERR_NOEXIST)) fail("cannot undo a change");
    }
    return VYR_SUCCESS;
  }
  dirty_.clear();
  kiv_transaction_cancel(kiv_);
  kiv_txn_ = false;
  meta_dirty_ = false;
  return VYR_SUCCESS;
}

bool Store::get_into(std::string_view key, Bytes& out) {
  if (!dirty_.empty()) {
    auto it = dirty_.find(Bytes(key));
    if (it != dirty_.end()) {
      out.assign(it->second);
      return true;
    }
  }
  Datum d = kiv_fetch(kiv_, datum(key));
  if (!d.bytes) {
    if (kiv_error(kiv_) != KIV_ERR_NOEXIST) fail("cannot read");
    return false;
  }
  std::unique_ptr<unsigned char, FreeBytes> owner(d.bytes);
  out.assign(reinterpret_cast<const char*>(d.bytes), d.length);
  return true;
}

std::optional<Bytes> Store::get(std::string_view key) {
  if (!dirty_.empty()) {
    auto it = dirty_.find(Bytes(key));
    if (it != dirty_.end()) return it->second;
  }
  Datum d = kiv_fetch(kiv_, datum(key));
  if (!d.bytes) {
    if (kiv_error(kiv_) != KIV_ERR_NOEXIST) fail("cannot read");
    return std::nullopt;
  }
  std::unique_ptr<unsigned char, FreeBytes> owner(d.bytes);
  return Bytes(reinterpret_cast<const char*>(d.bytes), d.length);
}

// Cancels libkiv's transaction and starts it again: the file is back where
// the transaction began, and so is every level begun before anything was
// written. A start that fails leaves a transaction that can only be
// cancelled.
void Store::restart() {
  dirty_.clear();
  kiv_transaction_cancel(kiv_);
  written_ = false;
  if (kiv_transaction_start(kiv_) != 0) {
    fail("cannot start the transaction again");
    return;
  }
  load_meta();
}

void Store::note_prior(std::string_view key, const Prior* known) {
  written_ = true;
  if (levels_.empty() || !levels_.back().recorded) return;
  auto& top = levels_.back().priors;
  if (known) {
    top.try_emplace(Bytes(key), *known);
    return;
  }
  auto [it, inserted] = top.try_emplace(Bytes(key));
  if (inserted) it->second = get(key);
}

void Store::put(std::string_view key, std::string_view value, const Prior* known) {
  if (failed_ && kiv_txn_) return;
  note_prior(key, known);
  if (kiv_txn_ && deferred(key)) {
    dirty_[Bytes(key)] = value;
    if (dirty_.size() >= kMaxDirty) flush();
    return;
  }
  if (kiv_store(kiv_, datum(key), datum(value), KIV_REPLACE) != 0) fail("cannot write");
}

void Store::put(std::string_view key, std::span<const std::string_view> parts, const Prior* known) {
  if (failed_ && kiv_txn_) return;
  if (parts.size() == 1) {
    put(key, parts[0], known);
    return;
  }
  note_prior(key, known);
  // Written as it is, not joined into a copy: values may be large.
  if (!dirty_.empty()) dirty_.erase(Bytes(key));
  std::vector<Datum> values;
  values.reserve(parts.size());
  for (auto p : parts) values.push_back(datum(p));
  if (kiv_storev(kiv_, datum(key), values.data(), static_cast<int>(values.size()), KIV_REPLACE) !=
      0)
    fail("cannot write");
}

void Store::del(std::string_view key, const Prior* known) {
  if (failed_ && kiv_txn_) return;
  note_prior(key, known);
  if (!key.empty() && key[0] == 'e') hint_valid_ = false;
  dirty_.erase(Bytes(key));
  if (kiv_delete(kiv_, datum(key)) != 0 && kiv_error(kiv_) != KIV_ERR_NOEXIST)
    fail("cannot delete");
}

bool Store::lock_read() { return kiv_lockall_read(kiv_) == 0; }
void Store::unlock_read() { kiv_unlockall_read(kiv_); }

}  // namespace vyr
