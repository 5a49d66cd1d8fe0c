#include "batch.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace kiv {
namespace {

size_t mix(uint64_t off) { return static_cast<size_t>((off >> 3) * 0x9e3779b97f4a7c15ULL >> 20); }

}  // namespace

const uint64_t* Batch::find(uint64_t off) const {
  if (others_count_ == 0 || off > others_max_) return nullptr;
  size_t mask = others_.size() - 1;
  for (size_t i = mix(off) & mask;; i = (i + 1) & mask) {
    if (others_[i].off == off) return &others_[i].val;
    if (others_[i].off == 0) return nullptr;
  }
}

void Batch::grow_others() {
  std::vector<Word> old(std::max<size_t>(16, others_.size() * 2), Word{0, 0});
  old.swap(others_);
  size_t mask = others_.size() - 1;
  for (const Word& w : old) {
    if (w.off == 0) continue;
    size_t i = mix(w.off) & mask;
    while (others_[i].off != 0) i = (i + 1) & mask;
    others_[i] = w;
  }
}

uint64_t* Batch::slot_of(uint64_t off) {
  if ((others_count_ + 1) * 2 > others_.size()) grow_others();
  size_t mask = others_.size() - 1;
  size_t i = mix(off) & mask;
  while (others_[i].off != 0 && others_[i].off != off) i = (i + 1) & mask;
  if (others_[i].off == 0) {
    others_[i].off = off;
    others_max_ = std::max(others_max_, off);
    others_count_++;
    count_++;
  }
  return &others_[i].val;
}

void Batch::set(uint64_t off, uint64_t value) {
  if (table_.empty() && table_words_ && off >= kHeaderPage &&
      off < kHeaderPage + 8 * table_words_) {
    // Both or neither: the words are taken for the table's once table_ has
    // them, so a failed allocation of the flags must leave table_ empty.
    std::vector<uint64_t> words(table_words_, 0);
    std::vector<bool> set(table_words_, false);
    table_ = std::move(words);
    table_set_ = std::move(set);
  }
  if (in_header(off)) {
    size_t i = (off - kOffDataEnd) / 8;
    header_[i] = value;
    if (!header_is_set(i)) count_++;
    header_set_[i / 64] |= uint64_t{1} << (i % 64);
  } else if (in_table(off)) {
    size_t i = (off - kHeaderPage) / 8;
    table_[i] = value;
    if (!table_set_[i]) count_++;
    table_set_[i] = true;
  } else {
    *slot_of(off) = value;
  }
}

void Batch::sorted(std::vector<Word>& out) const {
  out.clear();
  out.reserve(count_);
  for (size_t m = 0; m < kHeaderMaps; ++m)
    for (uint64_t bits = header_set_[m]; bits != 0; bits &= bits - 1) {
      size_t i = 64 * m + static_cast<size_t>(std::countr_zero(bits));
      out.push_back({kOffDataEnd + 8 * i, header_[i]});
    }
  for (size_t i = 0; i < table_.size(); ++i)
    if (table_set_[i]) out.push_back({kHeaderPage + 8 * i, table_[i]});
  size_t first_other = out.size();
  if (others_count_ > 0)
    for (const Word& w : others_)
      if (w.off != 0) out.push_back(w);
  // Header and table words are in order already, and all lie before the
  // others (which start past the first table segment or in the data area).
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first_other), out.end(),
            [](const Word& a, const Word& b) { return a.off < b.off; });
}

void Batch::clear_words() {
  std::fill(std::begin(header_set_), std::end(header_set_), 0);
  table_words_ = 0;
  table_.clear();
  table_set_.clear();
  // A large table of other words (left by a transaction) is given back.
  if (others_.size() > 1024) {
    std::vector<Word>().swap(others_);
  } else if (others_count_ > 0) {
    std::fill(others_.begin(), others_.end(), Word{0, 0});
  }
  others_count_ = 0;
  others_max_ = 0;
  count_ = 0;
}

void Batch::reset() {
  committed_end = UINT64_MAX;
  active = failed = false;
  clear_words();
  freed.clear();
  pending.clear();
  appended_end = 0;
}

}  // namespace kiv
