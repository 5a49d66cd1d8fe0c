// The changes of a store, a delete or a transaction not yet committed: new
// values of 8-byte words of the file, laid over it for this handle's own
// reads until the commit writes them (journal.cc), and the bookkeeping of
// the blocks the changes add and free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format.h"

namespace kiv {

// One pending word: its offset in the file and its new value.
struct Word {
  uint64_t off;
  uint64_t val;
};

class Batch {
 public:
  bool active = false;
  bool failed = false;  // an operation failed half-way: only cancel is left

  // Blocks freed by the changes: they go on the free lists only at commit,
  // so that no block another reader may still see is written before then.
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

  // A transaction, which may touch much of the first bucket table segment,
  // keeps its words in an array of the segment's size.
  void use_table(uint64_t hash_size) { table_words_ = hash_size; }

  void set(uint64_t off, uint64_t value);
  bool get(uint64_t off, uint64_t& value) const {
    if (count_ == 0) return false;
    if (in_header(off)) {
      size_t i = (off - kOffDataEnd) / 8;
      if (!header_is_set(i)) return false;
      value = header_[i];
      return true;
    }
    if (in_table(off)) {
      size_t i = (off - kHeaderPage) / 8;
      if (!table_set_[i]) return false;
      value = table_[i];
      return true;
    }
    const uint64_t* v = find(off);
    if (!v) return false;
    value = *v;
    return true;
  }
  bool empty() const { return count_ == 0; }
  // Whether a word of the block at `off` in the data area (past the first
  // table segment) may be set: false lets a reader skip the lookup.
  bool may_hold(uint64_t off) const { return others_count_ != 0 && off <= others_max_; }
  // Every pending word once, in file order, into `out` (cleared first).
  void sorted(std::vector<Word>& out) const;
  // Forgets the pending words (after a commit wrote them).
  void clear_words();
  // Forgets everything: the batch is over.
  void reset();

 private:
  // The meta words of the header page, touched by every change.
  static constexpr size_t kHeaderWords = (kOffMetaEnd - kOffDataEnd) / 8;
  static bool in_header(uint64_t off) { return off >= kOffDataEnd && off < kOffMetaEnd; }
  bool in_table(uint64_t off) const {
    return off >= kHeaderPage && off < kHeaderPage + 8 * table_.size();
  }
  uint64_t* slot_of(uint64_t off);  // in the open table of other words
  const uint64_t* find(uint64_t off) const;
  void grow_others();

  static constexpr size_t kHeaderMaps = (kHeaderWords + 63) / 64;
  uint64_t header_[kHeaderWords] = {};
  uint64_t header_set_[kHeaderMaps] = {};  // a bit per header word set
  bool header_is_set(size_t i) const { return header_set_[i / 64] >> (i % 64) & 1; }
  uint64_t table_words_ = 0;
  std::vector<uint64_t> table_;
  std::vector<bool> table_set_;
  // All other words: open addressing, linear probing, offset 0 marks a free
  // slot (no word at offset 0 is ever patched). Capacity a power of two.
  std::vector<Word> others_;
  size_t others_count_ = 0;
  uint64_t others_max_ = 0;  // the highest offset among them
  size_t count_ = 0;         // words set, all kinds
};

}  // namespace kiv
