// Commit and recovery. A commit writes its patches (new values of 8-byte
// words) as a journal, makes the journal slot valid (the commit point),
// applies the patches, and clears the slot. Whoever later finds a valid slot
// knows the writer died after its commit point: re-applying the patches, all
// of which are idempotent, finishes the commit.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crc32c.h"
#include "engine.h"

namespace kiv {
namespace {

enum class Slot { absent, valid, invalid };

// Patches may touch anything but the file header, the lock bytes, the
// commit sequence and the slot itself.
bool patchable(uint64_t off, uint64_t file_size) {
  return off % 8 == 0 && off >= kOffDataEnd && (off < kOffCommitSeq || off >= kHeaderPage) &&
         off <= file_size - 8 && file_size >= 8;
}

Status read_slot(KIV* k, Slot& state, std::vector<Word>& entries, uint32_t& crc) {
  state = Slot::absent;
  const uint8_t* v = k->file.view(kOffSlot, 24);
  if (!v) return corrupt(kOffSlot, "header page cut short");
  // Copied: the view of the entries may move the mapping or the window.
  uint8_t s[24];
  std::memcpy(s, v, sizeof s);
  if (load32(s) != kSlotMagic) return ok();
  state = Slot::invalid;
  crc = load32(s + 4);
  uint64_t joff = load64(s + 8);
  uint64_t count = load64(s + 16);
  if (count == 0 || count > k->file.mapped_size() / 16 || joff % 8 != 0) return ok();
  if (joff == kOffInlineJournal ? count > kInlineEntries : joff < kHeaderPage) return ok();
  const uint8_t* p = k->file.view(joff, count * 16);
  if (!p) return ok();
  uint64_t file_size = k->file.mapped_size();
  if (crc32c(crc32c(0, s + 8, 16), p, count * 16) != crc) return ok();
  entries.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    entries[i] = {load64(p + 16 * i), load64(p + 16 * i + 8)};
    if (!patchable(entries[i].off, file_size)) return ok();
  }
  state = Slot::valid;
  return ok();
}

// Writes sorted patches: word by word through the mapping, or one write per
// page they touch.
Status apply(KIV* k, const Word* e, size_t n) {
  if (k->file.writes_through_mapping()) {
    for (size_t i = 0; i < n; ++i)
      if (!k->file.write_word(e[i].off, e[i].val)) return io_error("write");
    return ok();
  }
  std::vector<uint8_t> buf;
  size_t i = 0;
  while (i < n) {
    uint64_t page = e[i].off & ~uint64_t{4095};
    size_t j = i;
    while (j < n && (e[j].off & ~uint64_t{4095}) == page) ++j;
    uint64_t lo = e[i].off, hi = e[j - 1].off + 8;
    const uint8_t* src = k->file.view(lo, hi - lo);
    if (!src) return corrupt(lo, "patch lies past the end of the file");
    buf.assign(src, src + (hi - lo));
    for (size_t m = i; m < j; ++m) store64(buf.data() + (e[m].off - lo), e[m].val);
    if (!k->file.write_at(buf.data(), buf.size(), lo)) return io_error("write");
    i = j;
  }
  return ok();
}

// The commit sequence as the file has it now.
uint64_t current_seq(KIV* k) {
  const uint8_t* p = k->file.view(kOffCommitSeq, 8);
  return p ? load64(p) : 0;
}

// Ends a commit: the slot becomes invalid, then the sequence moves on. It
// becomes even, unless kiv_lockall() keeps it odd.
Status clear_slot(KIV* k) {
  uint64_t next = (current_seq(k) | 1) + 1;
  if (!k->file.write_word(kOffSlot, 0) ||
      !k->file.write_word(kOffCommitSeq,
                          k->lockall_write > 0 && k->locks.enabled() ? next + 1 : next))
    return io_error("write");
  return ok();
}

// The commit point: the sequence made odd, an inline journal and the slot's
// offset and count written, and last the slot's magic and crc, in one word.
Status set_slot(KIV* k, uint64_t joff, const std::vector<uint8_t>& journal) {
  uint8_t fields[16];
  store64(fields, joff);
  store64(fields + 8, journal.size() / 16);
  uint32_t crc = crc32c(crc32c(0, fields, 16), journal.data(), journal.size());
  // A new odd value, even where the sequence was odd already (under
  // kiv_lockall(), or left so by a dead process): readers that took an odd
  // value left behind for even see that something changes.
  uint64_t seq = current_seq(k);
  if (!k->file.write_word(kOffCommitSeq, seq & 1 ? seq + 2 : seq + 1) ||
      (joff == kOffInlineJournal &&
       !k->file.write_at(journal.data(), journal.size(), kOffInlineJournal)) ||
      !k->file.write_at(fields, sizeof fields, kOffSlot + 8) ||
      !k->file.write_word(kOffSlot, kSlotMagic | uint64_t{crc} << 32))
    return io_error("write");
  return ok();
}

// Finishes (or, when its journal is incomplete, forgets) a dead writer's
// commit. The caller holds the writer byte.
Status repair(KIV* k, Slot state, const std::vector<Word>& entries) {
  KIV_REQUIRE(may_write(k));
  if (!k->locks.acquire(Locks::data, LockMode::exclusive)) return io_error("lock");
  Status s;
  if (state == Slot::valid) {
    s = apply(k, entries.data(), entries.size());
    if (s.ok() && !k->file.sync()) s = io_error("fdatasync");
    if (s.ok()) log(k, KIV_LOG_WARNING, "completed a commit interrupted by the end of its writer");
  } else {
    log(k, KIV_LOG_WARNING, "discarded an unfinished commit");
  }
  if (s.ok()) s = clear_slot(k);
  k->locks.release(Locks::data, LockMode::exclusive);
  return s;
}

}  // namespace

bool owns_writer(KIV* k) {
  return k->writable && k->locks.enabled() && k->locks.held(Locks::writer) == LockMode::exclusive;
}

Status sync_view(KIV* k, bool writing) {
  // What a file read without the mapping kept of it may be out of date.
  k->file.forget_window();
  Slot state;
  std::vector<Word> entries;
  uint32_t crc = 0;
  if (Status s = read_slot(k, state, entries, crc); !s.ok()) return s;
  if (state == Slot::absent) {
    k->recovered.clear();
    // An odd sequence without a slot is left by a write torn by a power
    // failure; the next writer makes it even again.
    if (owns_writer(k) && k->lockall_write == 0 && (current_seq(k) & 1)) return clear_slot(k);
    return ok();
  }
  // A valid slot seen under a lock means its writer is gone: a live writer
  // sets and clears it while holding the data byte exclusively. A handle
  // without locks may be looking at a live writer's commit: it repairs only
  // when it is about to write itself, as its caller vouches that nobody else
  // writes then.
  if (owns_writer(k) || (k->writable && k->nolock && writing)) {
    k->recovered.clear();
    return repair(k, state, entries);
  }
  if (state == Slot::invalid) {
    k->recovered.clear();
    return ok();
  }
  if (!k->recovered.empty() && k->recovered_crc == crc) return ok();
  k->recovered.clear();
  for (const Word& e : entries) k->recovered[e.off] = e.val;
  k->recovered_crc = crc;
  return ok();
}

Status mark_lockall(KIV* k) {
  KIV_REQUIRE(may_write(k));
  if (!k->locks.enabled()) return ok();
  uint64_t seq = current_seq(k);
  uint64_t want = k->lockall_write > 0 ? seq | 1 : (seq | 1) + 1;
  if (want == seq) return ok();
  if (!k->file.write_word(kOffCommitSeq, want)) return io_error("write");
  return ok();
}

Status commit(KIV* k, bool durable) {
  KIV_REQUIRE(may_write(k));
  Batch& bt = k->batch;
  if (Status s = flush_pending(k); !s.ok()) return fail_batch(k, s);
  for (uint64_t f : bt.freed) {
    const uint8_t* p = k->file.view(f + 24, 4);
    if (!p) continue;
    uint64_t size = uint64_t{load32(p)} * kAlign;
    if (size < kMinBlock || class_size(size) != size) continue;  // damaged: let it leak
    uint64_t head = kOffFreeHeads + 8 * class_of(size);
    uint64_t first = 0;
    read_word(k, head, first);
    if (Status s = put_word(k, f + 8, first); !s.ok()) return fail_batch(k, s);
    bt.set(head, f);
  }
  bt.freed.clear();
  if (bt.empty()) return ok();

  std::vector<Word>& e = k->commit_words;
  bt.sorted(e);
  uint64_t end;
  if (Status s = data_end(k, end); !s.ok()) return fail_batch(k, s);

  std::vector<uint8_t>& journal = k->journal;
  journal.resize(16 * e.size());
  for (size_t i = 0; i < e.size(); ++i) {
    store64(journal.data() + 16 * i, e[i].off);
    store64(journal.data() + 16 * i + 8, e[i].val);
  }
  bool inline_journal = e.size() <= kInlineEntries;
  uint64_t joff = inline_journal ? kOffInlineJournal : end;
  // Before the commit point a failure leaves nothing of the commit for
  // anyone: what was written lies past the end of data or in free blocks.
  if (!inline_journal && !k->file.write_at(journal.data(), journal.size(), joff))
    return fail_batch(k, io_error("write journal"));
  if (durable && !k->file.sync()) return fail_batch(k, io_error("fdatasync"));

  if (!k->locks.acquire(Locks::data, LockMode::exclusive)) return fail_batch(k, io_error("lock"));
  if (Status s = set_slot(k, joff, journal); !s.ok()) {
    // The slot's magic was not written: the commit did not happen. The
    // sequence is made even again (or, failing that, by the next writer).
    (void)clear_slot(k);
    k->locks.release(Locks::data, LockMode::exclusive);
    return fail_batch(k, s);
  }
  // Past the commit point the commit has happened for everyone: a failure
  // from here on no longer undoes it (a reader lays a valid slot over the
  // file, and the next writer completes it), but the caller learns that it
  // may not be on disk.
  Status late;
  if (durable && !k->file.sync()) late = io_error("fdatasync");
  Status s = apply(k, e.data(), e.size());
  if (s.ok() && durable && !k->file.sync() && late.ok()) late = io_error("fdatasync");
  if (s.ok()) s = clear_slot(k);
  k->locks.release(Locks::data, LockMode::exclusive);
  if (s.ok()) s = late;
  if (!s.ok()) {
    k->unsynced = true;
    bt.failed = true;
    Status u = error(KIV_ERR_UNSYNCED, "the commit took effect but may not be on disk (" +
                                           s.message + "); reopen the database to write again");
    u.sys_errno = s.sys_errno;
    return u;
  }
  bt.clear_words();
  if (journal.capacity() > (1 << 20)) {  // a large transaction's: given back
    std::vector<uint8_t>().swap(journal);
    std::vector<Word>().swap(e);
  }
  // A journal past the end of data stays there as free room: the file never
  // shrinks, so no reader that has it mapped can fault. The next appends
  // overwrite it.
  bt.appended_end = 0;
  return ok();
}

}  // namespace kiv
