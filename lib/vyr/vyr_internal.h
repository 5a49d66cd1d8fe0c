// What the directory handle and a DN object hold, and the pieces the parts
// of the library share: errors, the record store with its nested
// transactions, and the stored forms of entries.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "kiv.h"
#include "vyr.h"
#include "zell.h"

namespace vyr {

// A byte string fetched from the store. Owns nothing beyond itself.
using Bytes = std::string;

// The prior value of a record as one transaction level first saw it:
// nullopt when the record did not exist.
using Prior = std::optional<Bytes>;

// The records of the directory in libkiv, and the nesting of transactions
// over libkiv's single level. Level 1 is libkiv's own transaction; each
// deeper level keeps the prior value of every record it changed first, so
// that its cancel writes those back and its commit hands them to the level
// below (which keeps its own, older priors where it has them). A level
// begun before anything was written keeps none: its cancel starts libkiv's
// transaction again.
class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens path; with create makes it when missing or empty, and without
  // rdonly sets up a libkiv file that holds no directory yet. With lazy
  // such a file is left as it is and becomes pending: connected, but made a
  // directory only by make_pending(). Fills error on failure.
  int open(const std::string& path, bool create, bool rdonly, bool lazy, std::string& error);
  // Makes the pending file a directory and opens it; nothing to do when
  // none is pending.
  int make_pending(std::string& error);
  bool is_open() const { return kiv_ != nullptr; }
  bool connected() const { return kiv_ != nullptr || !pending_path_.empty(); }
  // Why the store cannot be read or written now: the pending file's reason,
  // or that nothing is connected.
  const std::string& closed_reason() const;
  bool rdonly() const { return rdonly_; }
  int depth() const { return static_cast<int>(levels_.size()) + (kiv_txn_ ? 1 : 0); }

  int begin(std::string& error);
  int commit(std::string& error);
  int cancel(std::string& error);

  // A read of the current state (the open transaction's own changes
  // included). nullopt when absent; failed() tells an I/O error apart.
  std::optional<Bytes> get(std::string_view key);
  // The same into out, whose room is kept from one read to the next; false
  // when absent.
  bool get_into(std::string_view key, Bytes& out);
  // Writes; the prior value is fetched unless the caller knows it.
  void put(std::string_view key, std::string_view value, const Prior* known = nullptr);
  // The same with the value in parts, written from where they are.
  void put(std::string_view key, std::span<const std::string_view> parts,
           const Prior* known = nullptr);
  void del(std::string_view key, const Prior* known = nullptr);

  // The one sticky error of the store: whether a write or read failed, or
  // a walk found the index damaged, since the current outermost transaction
  // began (outside any, since the operation began: clear_failure()); such a
  // transaction can only be cancelled. failure() says what happened first.
  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }
  // Fails the open transaction for a reason of the caller's.
  void fail_transaction(const char* why) noexcept;
  // Records that the index is damaged, and where.
  void damage(std::string_view what);
  // Starts an operation outside any transaction with no error; inside one
  // the error stays until its end.
  void clear_failure() {
    if (kiv_txn_) return;
    failed_ = false;
    failure_.clear();
  }

  // A consistent view for reads outside any transaction.
  bool lock_read();
  void unlock_read();

  uint64_t allocate_id();
  // Ids below this were handed out (0 if unknown).
  uint64_t id_limit();
  // The format version of the file; mark_upgraded() makes the current
  // transaction's commit write it as the current one.
  uint32_t version() const { return version_; }
  void mark_upgraded();

  // The id of one entry remembered between operations (an add's parent is
  // usually the previous add's parent too); forgotten at every delete of
  // an entry and every end of a level.
  std::optional<uint64_t> remembered_id(std::string_view casefold) const {
    if (hint_valid_ && hint_casefold_ == casefold) return hint_id_;
    return std::nullopt;
  }
  void remember_id(std::string_view casefold, uint64_t id) {
    hint_casefold_.assign(casefold);
    hint_id_ = id;
    hint_valid_ = true;
  }

 private:
  // What an open may make of a file that holds no directory.
  enum class Make {
    kNothing,    // leave it as it is
    kDirectory,  // set up a libkiv file that holds no records
    kFile,       // that, and make the file when it is missing or empty
  };
  int open_now(const std::string& path, Make make, bool rdonly, std::string& error);
  int open_file(const std::string& path, Make make, bool rdonly, std::string& error);
  void flush();
  void note_prior(std::string_view key, const Prior* known);
  void restart();
  void fail(const char* what);
  std::optional<Bytes> set_up(const std::string& path, std::string& error);
  void load_meta();
  void store_meta();

  KIV* kiv_ = nullptr;
  bool rdonly_ = false;
  // Set by a failed open_now(): the file is missing, empty, or a libkiv
  // file without a directory in it, so that a create would make one.
  bool holds_no_directory_ = false;
  std::string pending_path_;
  std::string pending_reason_;
  bool kiv_txn_ = false;
  bool failed_ = false;
  std::string failure_;
  uint64_t next_id_ = 0;
  uint32_t version_ = 0;
  bool meta_dirty_ = false;
  // The levels above libkiv's transaction, innermost last.
  struct Level {
    // Whether the level keeps the prior values of the records it changes.
    // One begun before anything was written in libkiv's transaction keeps
    // none: its cancel starts that transaction again (restart()), which
    // takes the file back to where the level began.
    bool recorded = true;
    std::unordered_map<Bytes, Prior> priors;
  };
  std::vector<Level> levels_;
  // Whether anything was written since libkiv's transaction began.
  bool written_ = false;
  // Node and chunk records written inside a transaction and not yet handed
  // to libkiv: a parent's node and its last chunk of child ids change with
  // every child added, and writing them once per flush instead of once per
  // child saves records each time.
  // Flushed at every start, commit and cancel of a level, and when full.
  std::unordered_map<Bytes, Bytes> dirty_;
  bool hint_valid_ = false;
  std::string hint_casefold_;
  uint64_t hint_id_ = 0;
};

}  // namespace vyr

struct vyr_context {
  vyr::Store store;
  std::string error;
};

// A DN: its components (RDNs) from the leftmost, in string form and in the
// normalised form, and the joined strings. All blocks hang under the DN.
struct vyr_dn {
  int comp_num;
  char** comps;      // RFC 4514 string of each RDN
  char** folded;     // normalised string of each RDN
  char* linearized;  // comps joined by ","
  char* casefold;    // folded joined by ","
};

namespace vyr {

// Sets the handle's error text (printf style) and returns code.
int set_error(vyr_context* vyr, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// What an exception caught in the C interface comes to, called inside its
// handler: VYR_ERR_OPERATIONS_ERROR ("out of memory") for std::bad_alloc,
// VYR_ERR_OTHER for anything else; the handle (if any) keeps the reason,
// and a transaction it has open is failed, as the operation stopped half
// way: that transaction can only be cancelled.
int exception_result(vyr_context* vyr) noexcept;

// Runs the body of a function of the C interface so that no exception
// leaves it: a failure returns exception_result()'s code, or null.
template <class Body>
auto guard(vyr_context* vyr, Body&& body) noexcept -> decltype(body()) {
  using Result = decltype(body());
  try {
    return body();
  } catch (...) {
    int rc = exception_result(vyr);
    if constexpr (std::is_pointer_v<Result>)
      return nullptr;
    else if constexpr (!std::is_void_v<Result>)
      return rc;
  }
}

// Whether msg is already in the form vyr_msg_normalize() makes.
bool is_normal(const vyr_message* msg);

// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

// Comparisons of attribute names (or of their keys) made so far: each
// iequals() and each key equality of a NameIndex counts one. The tests read
// it to show that the work on an entry grows with its number of attributes
// and not with the square of it.
extern std::atomic<uint64_t> name_comparisons;

// Attributes of one message by key (the name lower-cased, or desc_key()):
// the index of the element that has it.
struct NameKeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    name_comparisons.fetch_add(1, std::memory_order_relaxed);
    return a == b;
  }
};
struct NameKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameIndex = std::unordered_map<std::string, unsigned, NameKeyHash, NameKeyEqual>;

// The name with its ASCII letters lower-cased.
std::string ascii_lower(std::string_view name);

// A DN from a string, under mem_ctx; null (error set on vyr when given) if
// it is not one.
vyr_dn* parse_dn(void* mem_ctx, vyr_context* vyr, std::string_view s);
vyr_dn* copy_dn(void* mem_ctx, const vyr_dn* dn);
// The DN of a stored entry from its two forms as this library wrote them,
// without parsing them again.
vyr_dn* stored_dn(void* mem_ctx, std::string_view linearized, std::string_view casefold);
// Whether base is a proper ancestor of dn.
bool is_strict_ancestor(const vyr_dn* base, const vyr_dn* dn);

// Rewrites a directory of an older format version in the current one, in
// a transaction of its own; nothing to do on a read-only handle.
int upgrade_format(vyr_context* vyr);

// Makes the directory that a connect with VYR_FLG_CREATE left pending (see
// Store::open); the error is set on the handle.
int make_pending(vyr_context* vyr);

// The parsed controls that the operations understand.
struct Controls {
  bool tree_delete = false;
  bool relax = false;
};
// Checks the controls of an operation: 12 for an unknown critical one.
int check_controls(vyr_context* vyr, vyr_control** controls, Controls& out);

// Message helpers.
struct AttrView {
  std::string_view name;
  std::vector<std::string_view> values;
};
struct EntryView {
  uint64_t id = 0;
  std::string_view dn;
  std::vector<AttrView> attrs;
};
// The stored form of an entry (see docs/vyr-format.md) as the parts that
// make it up in order: the values are msg's own bytes, not copies, between
// parts of its framing; the record must not outlive msg.
class EntryRecord {
 public:
  EntryRecord(uint64_t id, const vyr_message& msg);
  EntryRecord(const EntryRecord&) = delete;
  EntryRecord& operator=(const EntryRecord&) = delete;
  std::span<const std::string_view> parts() const { return parts_; }
  // The parts joined.
  std::string bytes() const;

 private:
  std::string frame_;
  std::vector<std::string_view> parts_;
};
std::string encode_entry(uint64_t id, const vyr_message& msg);
bool decode_entry(std::string_view bytes, EntryView& out);

// Adds an element with values to msg (names and values copied under msg).
vyr_message_element* msg_add_element(vyr_message* msg, std::string_view name, unsigned int flags);
// The same with a name that stays where it is (it must outlive msg).
vyr_message_element* msg_add_element_named(vyr_message* msg, const char* name, unsigned int flags);
int msg_append_value(vyr_message* msg, vyr_message_element* el, std::string_view value);
// Adds a value whose bytes stay where they are (they must outlive msg).
int msg_share_value(vyr_message* msg, vyr_message_element* el, vyr_val value);

// vyr_msg_normalize(); with share, the normal form's DN and values are
// msg's own, not copies, and it must not outlive msg.
int normalize(vyr_context* vyr, void* mem_ctx, const vyr_message* msg, vyr_message** out,
              bool share);

// The lines of an LDIF record (RFC 2849), appended to out: the DN line
// (with "changetype: add" after it when the first attribute written is
// named like a change record's line), and one line of a value, in base64
// where it is not safe as it is and folded at 76 columns.
void append_ldif_dn(std::string& out, std::string_view dn, std::string_view first);
void append_ldif_attr(std::string& out, std::string_view name, std::string_view value);

}  // namespace vyr
