// Commit and recovery. A commit writes its patches (new values of 8-byte
// words) as a journal, makes the journal slot valid (the commit point),
// applies the patches, and clears the slot. Whoever later finds a valid slot
// knows the writer died after its commit point: re-applying the patches, all
// of which are idempotent, finishes the commit. A durable commit also leaves
// a durable slot, which a restart after a power cut replays.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "crc32c.h"
#include "engine.h"
#include "util/hex.h"
#include "util/io.h"

namespace kiv {
namespace {

enum class Slot { absent, valid, invalid };

// Patches may touch anything but the file header, the lock bytes, the
// commit sequence and the slot itself.
bool patchable(uint64_t off, uint64_t file_size) {
  return off % 8 == 0 && off >= kOffDataEnd && (off < kOffMetaEnd || off >= kHeaderPage) &&
         off <= file_size - 8 && file_size >= 8;
}

// Where a journal of `count` entries may lie: in one of the inline areas, or
// past the header page.
bool journal_fits(uint64_t joff, uint64_t count, uint64_t file_size) {
  if (count == 0 || count > file_size / 16 || joff % 8 != 0) return false;
  if (joff == inline_journal(0) || joff == inline_journal(1)) return count <= kInlineEntries;
  return joff >= kHeaderPage;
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
  if (!journal_fits(joff, count, k->file.mapped_size())) return ok();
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

// Writes sorted patches with one positioned write per page they touch (the
// bytes between its first and last patch rewritten as they are), not with
// stores through the mapping: the first store into each page after a flush
// takes a fault, which costs more than the write. No patch needs to be seen
// whole by a reader without locks: every one is made while the commit
// sequence is odd or a valid slot stands, and such a reader keeps nothing it
// read meanwhile.
Status apply(KIV* k, const Word* e, size_t n) {
  uint8_t buf[kHeaderPage];
  size_t i = 0;
  while (i < n) {
    uint64_t page = e[i].off / sizeof buf;
    size_t j = i;
    while (j < n && e[j].off / sizeof buf == page) ++j;
    uint64_t lo = e[i].off, hi = e[j - 1].off + 8;
    const uint8_t* src = k->file.view(lo, hi - lo);
    if (!src) return corrupt(lo, "patch lies past the end of the file");
    std::memcpy(buf, src, hi - lo);
    for (size_t m = i; m < j; ++m) store64(buf + (e[m].off - lo), e[m].val);
    if (!k->file.write_at(buf, hi - lo, lo)) return io_error("write");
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
      (joff < kHeaderPage && !k->file.write_at(journal.data(), journal.size(), joff)) ||
      !k->file.write_at(fields, sizeof fields, kOffSlot + 8) ||
      !k->file.write_word(kOffSlot, kSlotMagic | uint64_t{crc} << 32))
    return io_error("write");
  return ok();
}

// The boot id of the running system (/proc/sys/kernel/random/boot_id, its
// 32 hex digits as 16 bytes), or zeros when it cannot be read.
const std::array<uint8_t, 16>& my_boot_id() {
  static const std::array<uint8_t, 16> id = [] {
    std::array<uint8_t, 16> out{};
    std::string text;
    if (util::read_file("/proc/sys/kernel/random/boot_id", 64, text) != util::read_file_result::ok)
      return out;
    std::array<uint8_t, 16> got{};
    size_t digits = 0;
    for (size_t i = 0; i < text.size() && digits < 32; ++i) {
      int v = util::hex_value(static_cast<unsigned char>(text[i]));
      if (v < 0) continue;
      got[digits / 2] = static_cast<uint8_t>(got[digits / 2] << 4 | v);
      digits++;
    }
    return digits == 32 ? got : out;
  }();
  return id;
}

bool known(const uint8_t* id) {
  return std::any_of(id, id + 16, [](uint8_t b) { return b != 0; });
}

// The applied mark and the two durable slots, as the file has them now.
struct DurableState {
  uint64_t applied = 0;
  DurableSlot slots[2];
};

bool durable_state(KIV* k, DurableState& d) {
  const uint8_t* p = k->file.view(kOffDurableApplied,
                                  kOffDurableSlots + 2 * kDurableSlotBytes - kOffDurableApplied);
  if (!p) return false;
  d.applied = load64(p);
  for (int i = 0; i < 2; ++i)
    d.slots[i] = decode_durable_slot(p + (kOffDurableSlots - kOffDurableApplied) +
                                     kDurableSlotBytes * static_cast<uint64_t>(i));
  return true;
}

// The highest durable sequence the file names: the next durable commit
// takes the one after it.
uint64_t last_durable_seq(const DurableState& d) {
  uint64_t top = d.applied;
  for (const DurableSlot& s : d.slots)
    if (s.magic == kDurableMagic) top = std::max(top, s.seq);
  return top;
}

// The crc a durable slot carries: over its bytes 8..63, the journal, and
// the blocks of the appended region but the free ones (a block the commit
// appended and freed goes on a free list, and the next commit may write into
// it before its own flush). False when the region is not a tiling of blocks
// within the file.
bool durable_crc(KIV* k, const DurableSlot& d, const uint8_t* journal, uint32_t& crc) {
  uint8_t b[kDurableSlotBytes];
  encode_durable_slot(d, b);
  crc = crc32c(crc32c(0, b + 8, kDurableSlotBytes - 8), journal, 16 * d.count);
  for (uint64_t off = d.region_start; off < d.region_end;) {
    const uint8_t* h = k->file.view(off, kRecordHeader);
    if (!h) return false;
    RecordHeader r = decode_record_header(h);
    if (r.size < kMinBlock || r.size % kAlign != 0 || r.size > d.region_end - off) return false;
    if (r.magic != kFreeMagic) {
      const uint8_t* block = k->file.view(off, r.size);
      if (!block) return false;
      crc = crc32c(crc, block, r.size);
    }
    off += r.size;
  }
  return true;
}

// Whether the record that a journal entry makes live at `off` is whole: the
// blocks a commit reused were written before its flush, like its journal.
bool record_whole(KIV* k, uint64_t off, uint32_t crc) {
  const uint8_t* h = k->file.view(off, kRecordHeader);
  if (!h) return false;
  uint8_t header[kRecordHeader];
  std::memcpy(header, h, sizeof header);
  RecordHeader r = decode_record_header(header);
  uint64_t key_len = r.key_len, value_len = r.value_len;
  if (kRecordHeader + key_len + value_len > r.size) return false;
  const uint8_t* body = k->file.view(off + kRecordHeader, key_len + value_len);
  return body && record_crc(header, body, key_len, body + key_len, value_len) == crc;
}

// The entries of one durable slot when it is valid and above the applied
// mark; false otherwise.
bool durable_entries(KIV* k, const DurableSlot& d, uint64_t applied, std::vector<Word>& out) {
  uint64_t size = k->file.mapped_size();
  if (d.magic != kDurableMagic || d.seq <= applied || !journal_fits(d.journal, d.count, size) ||
      d.region_start > d.region_end || d.region_end > size || d.region_start % kAlign != 0 ||
      (d.region_start != d.region_end && d.region_start < k->data_start))
    return false;
  const uint8_t* p = k->file.view(d.journal, 16 * d.count);
  if (!p) return false;
  std::vector<uint8_t> journal(p, p + 16 * d.count);
  uint32_t crc = 0;
  if (!durable_crc(k, d, journal.data(), crc) || crc != d.crc) return false;
  std::vector<Word> entries(d.count);
  for (uint64_t i = 0; i < d.count; ++i) {
    Word& w = entries[i];
    w = {load64(journal.data() + 16 * i), load64(journal.data() + 16 * i + 8)};
    if (!patchable(w.off, size)) return false;
    bool in_region = w.off >= d.region_start && w.off < d.region_end;
    if (static_cast<uint32_t>(w.val) == kLiveMagic && !in_region &&
        !record_whole(k, w.off, static_cast<uint32_t>(w.val >> 32)))
      return false;
  }
  out.insert(out.end(), entries.begin(), entries.end());
  return true;
}

// The interval mark as the file has it now (invalid when cut short).
IntervalMark read_interval(KIV* k) {
  const uint8_t* p = k->file.view(kOffInterval, kIntervalBytes);
  return p ? decode_interval_mark(p) : IntervalMark{};
}

// The highest durable sequence a restart need not replay: the applied mark,
// or the one the interval mark was set at (its flush made every durable
// commit up to it whole on disk).
uint64_t replay_floor(KIV* k, uint64_t applied) {
  IntervalMark w = read_interval(k);
  return w.valid() ? std::max(applied, w.durable) : applied;
}

// Loads into k->tail the entries of the valid durable slots above the
// applied mark, oldest first; kept while the slot words stay the same.
void load_tail(KIV* k) {
  const uint8_t* p = k->file.view(kOffDurableApplied,
                                  kOffDurableSlots + 2 * kDurableSlotBytes - kOffDurableApplied);
  if (!p) {
    k->tail.clear();
    k->tail_key.clear();
    return;
  }
  std::string key(reinterpret_cast<const char*>(p),
                  kOffDurableSlots + 2 * kDurableSlotBytes - kOffDurableApplied);
  if (key == k->tail_key) return;
  DurableState d;
  durable_state(k, d);
  k->tail.clear();
  int first = d.slots[0].seq <= d.slots[1].seq ? 0 : 1;
  uint64_t floor = replay_floor(k, d.applied);
  for (int i : {first, 1 - first}) (void)durable_entries(k, d.slots[i], floor, k->tail);
  k->tail_key = std::move(key);
}

// After a restart: replays the durable commits the last flush may hold
// without their in-place writes, and (when the live slot cannot be trusted)
// forgets an unfinished commit that was not durable. The caller may write
// the file; it writes this boot's id once the file is whole again.
Status restart(KIV* k, bool keep_live_slot) {
  k->recovered.clear();
  if (!k->locks.acquire(Locks::data, LockMode::exclusive)) return io_error("lock");
  uint64_t seq = current_seq(k);
  Status s;
  size_t changed = 0;
  if (!k->file.write_word(kOffCommitSeq, seq & 1 ? seq + 2 : seq + 1)) s = io_error("write");
  for (const Word& w : k->tail) {
    if (!s.ok()) break;
    uint64_t now = 0;
    if (!read_word(k, w.off, now) || now == w.val) continue;
    if (!k->file.write_word(w.off, w.val)) s = io_error("write");
    changed++;
  }
  const uint8_t* live = k->file.view(kOffSlot, 24);
  bool valid = live && load32(live) == kSlotMagic;
  uint64_t live_journal = valid ? load64(live + 8) : 0, live_count = valid ? load64(live + 16) : 0;
  bool pending = keep_live_slot && valid;
  if (s.ok() && !pending) {
    // A durable commit's live slot names the journal of its durable slot,
    // which was replayed above; any other is a commit that was not durable.
    DurableState d;
    bool durable = false;
    if (valid && durable_state(k, d))
      for (const DurableSlot& ds : d.slots)
        durable |= ds.magic == kDurableMagic && ds.seq == last_durable_seq(d) &&
                   ds.journal == live_journal && ds.count == live_count;
    if (valid && !durable)
      log(k, KIV_LOG_WARNING, "discarded a commit that was not durable, left by a restart");
    s = clear_slot(k);
  }
  k->locks.release(Locks::data, LockMode::exclusive);
  if (s.ok() && changed)
    log(k, KIV_LOG_WARNING,
        "replayed the durable commits that a restart left unfinished (" + std::to_string(changed) +
            " words)");
  k->tail.clear();
  k->tail_key.clear();
  return s;
}

// Finishes (or, when its journal is incomplete, forgets) a dead writer's
// commit. The caller holds the writer byte.
Status repair(KIV* k, Slot state, const std::vector<Word>& entries) {
  KIV_REQUIRE(may_write(k));
  if (!k->locks.acquire(Locks::data, LockMode::exclusive)) return io_error("lock");
  Status s;
  if (state == Slot::valid) {
    s = apply(k, entries.data(), entries.size());
    // A flush before the slot is cleared: a power cut after the clearing
    // reached the disk finds the completed commit there too (rare: only
    // after a writer died).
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

void current_boot_id(uint8_t* out) { std::memcpy(out, my_boot_id().data(), 16); }

bool same_boot(KIV* k) {
  const uint8_t* p = k->file.view(kOffBootId, 16);
  const std::array<uint8_t, 16>& mine = my_boot_id();
  return p && known(mine.data()) && std::memcmp(p, mine.data(), 16) == 0;
}

bool durable_tail(KIV* k) {
  DurableState d;
  if (!durable_state(k, d)) return false;
  uint64_t floor = replay_floor(k, d.applied);
  for (const DurableSlot& s : d.slots)
    if (s.magic == kDurableMagic && s.seq > floor) return true;
  return false;
}

bool interval_open(KIV* k) { return read_interval(k).valid(); }

// Neutralises whatever lies past the end of data and looks like a block:
// records of a transaction that was cancelled or failed, or of a writer
// that died before its commit point. A restart that rebuilds the table
// walks past the end of data the mark names, and must meet there only
// blocks of the commits made since, each sequence number once.
Status clear_orphans(KIV* k, bool& wiped) {
  wiped = false;
  uint64_t end;
  if (Status s = data_end(k, end); !s.ok()) return s;
  const uint8_t* p = k->file.view(end, 8);
  if (!p) return ok();
  uint32_t m = load32(p);
  if (m != kLiveMagic && m != kFreeMagic && m != kPendingMagic && m != kTombMagic &&
      m != kTableMagic)
    return ok();
  uint64_t size = k->file.mapped_size();
  if (!k->file.wipe(end, size - end)) return io_error("write");
  wiped = true;
  return ok();
}

// Makes the blocks on the pending list free, through the batch of a durable
// commit: the commits that set them pending are durable once it is. A
// damaged list is left (its blocks leak) where it stops making sense.
Status convert_pending(KIV* k) {
  Batch& bt = k->batch;
  uint64_t off = 0, limit;
  if (Status s = data_end(k, limit); !s.ok()) return s;
  read_word(k, kOffPendingHead, off);
  uint64_t steps_left = (limit - k->data_start) / kMinBlock + 1;
  Block b;
  while (off != 0 && steps_left-- > 0) {
    if (!read_block(k, off, limit, b).ok() || (b.magic != kPendingMagic && b.magic != kTombMagic) ||
        class_size(b.size) != b.size)
      break;
    uint64_t next = b.next;
    uint64_t head = kOffFreeHeads + 8 * class_of(b.size);
    uint64_t first = 0;
    read_word(k, head, first);
    if (Status s = put_word(k, off + 8, first); !s.ok()) return s;
    if (Status s = put_word(k, off, kFreeWord); !s.ok()) return s;
    bt.set(head, off);
    off = next;
  }
  bt.set(kOffPendingHead, 0);
  bt.set(kOffPendingBytes, 0);
  return ok();
}

// An empty durable commit: the pending blocks become free, the interval
// mark is cleared.
Status checkpoint(KIV* k) {
  begin_batch(k);
  Status s = commit(k, true);
  k->batch.reset();
  return s;
}

namespace {

// The blocks set pending in an interval before a durable commit closes it
// (at least; a quarter of the data area when that is more): the file does
// not grow for want of reuse by more than that.
constexpr uint64_t kIntervalPendingBytes = 128 << 10;

// After a restart that found the interval mark set: the state is that of
// the mark's flush (every record then live keeps its crc, whatever a later
// commit did to it), followed by the longest run of the commits made since
// whose records are all whole on disk, one record (or tombstone) each with
// consecutive sequence numbers. The table is rebuilt from those records by
// one durable commit; until its slot is valid the inputs stay as they are,
// so a power cut meanwhile finds the same ones again.
Status rebuild(KIV* k, const IntervalMark& w) {
  const uint64_t size = k->file.mapped_size();
  if (w.end < k->data_start || w.end > size || w.end % kAlign != 0 || w.buckets < k->hash_size ||
      w.buckets > kMaxHashSize)
    return corrupt(kOffInterval, "interval mark out of range");
  struct Rec {
    uint64_t off;
    uint64_t seq;
    uint32_t hash;
    uint32_t crc;
    bool tomb;
    std::string_view key;
  };
  std::vector<Rec> base, events;
  std::vector<uint64_t> unused;  // blocks to set free
  uint64_t off = k->data_start;
  uint8_t header[kRecordHeader];
  while (off < size && size - off >= kMinBlock) {
    bool past = off >= w.end;
    const uint8_t* h = k->file.view(off, kRecordHeader);
    if (!h) break;
    std::memcpy(header, h, sizeof header);
    RecordHeader r = decode_record_header(header);
    uint64_t room = (past ? size : w.end) - off;
    if (r.size < kMinBlock || r.size % kAlign != 0 || r.size > room) {
      if (past) break;
      return corrupt(off, "bad block size");
    }
    uint64_t used = kRecordHeader + uint64_t{r.key_len} + r.value_len;
    bool record = r.magic == kLiveMagic || r.magic == kPendingMagic || r.magic == kTombMagic;
    const uint8_t* body = record && used <= r.size
                              ? k->file.view(off + kRecordHeader, used - kRecordHeader)
                              : nullptr;
    bool whole = body && record_crc(header, body, r.key_len, body + r.key_len, r.value_len,
                                    r.magic == kTombMagic ? kTombMagic : kLiveMagic) == r.crc;
    if (r.magic == kTableMagic) {
      if (past && record_crc(header, nullptr, 0, nullptr, 0) != r.crc) break;
    } else if (whole && r.seq > w.seq) {
      events.push_back({off,
                        r.seq,
                        r.hash,
                        r.crc,
                        r.magic == kTombMagic,
                        {reinterpret_cast<const char*>(body), r.key_len}});
    } else if (past) {
      break;  // not a block of a commit made since the mark
    } else if (whole && r.magic != kTombMagic) {
      base.push_back(
          {off, r.seq, r.hash, r.crc, false, {reinterpret_cast<const char*>(body), r.key_len}});
    } else {
      unused.push_back(off);
    }
    off += r.size;
  }
  const uint64_t stop = off;

  // The run of consecutive sequence numbers after the mark's; a number met
  // twice ends it too.
  std::sort(events.begin(), events.end(), [](const Rec& a, const Rec& b) { return a.seq < b.seq; });
  uint64_t cut = w.seq;
  size_t kept = 0;
  while (kept < events.size() && events[kept].seq == cut + 1 &&
         (kept + 1 == events.size() || events[kept + 1].seq != cut + 1)) {
    cut++;
    kept++;
  }
  for (size_t i = kept; i < events.size(); ++i) unused.push_back(events[i].off);
  const size_t lost = events.size() - kept;
  events.resize(kept);

  // Per key the newest of its records live at the mark and the kept ones.
  std::unordered_map<std::string_view, const Rec*> newest;
  for (const std::vector<Rec>* v : {&base, &events})
    for (const Rec& r : *v) {
      auto [it, added] = newest.try_emplace(r.key, &r);
      if (!added && r.seq > it->second->seq) it->second = &r;
    }
  std::vector<std::pair<uint64_t, const Rec*>> live;  // bucket, record
  uint64_t n = w.buckets;
  for (const std::vector<Rec>* v : {&base, &events})
    for (const Rec& r : *v) {
      if (newest[r.key] == &r && !r.tomb)
        live.push_back({bucket_of(k->hash_size, n, r.hash), &r});
      else
        unused.push_back(r.off);
    }
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->off < b.second->off;
  });
  std::sort(unused.begin(), unused.end());

  begin_batch(k);
  Batch& bt = k->batch;
  bt.committed_end = stop;  // every word goes through the journal
  auto set = [&](uint64_t at, uint64_t value) {
    uint64_t now = 0;
    if (!read_word(k, at, now) || now != value) bt.set(at, value);
  };
  // The directory beyond the mark's bucket count is forgotten: segments
  // added since are left unused.
  for (unsigned seg = 1; seg <= kMaxSegments; ++seg)
    if ((k->hash_size << (seg - 1)) >= n) set(kOffSegments + 8 * (seg - 1), 0);
  set(kOffBuckets, n);
  Status s;
  for (size_t i = 0, b = 0; s.ok() && b < n; ++b) {
    uint64_t at = 0;
    s = bucket_word(k, b, stop, at);
    if (!s.ok()) break;
    uint64_t head = i < live.size() && live[i].first == b ? live[i].second->off : 0;
    set(at, head);
    for (; i < live.size() && live[i].first == b; ++i) {
      const Rec& r = *live[i].second;
      set(r.off, live_word(r.crc));
      set(r.off + 8, i + 1 < live.size() && live[i + 1].first == b ? live[i + 1].second->off : 0);
    }
  }
  if (!s.ok()) {
    bt.reset();
    return s;
  }
  uint64_t heads[kClasses] = {};
  for (uint64_t at : unused) {
    const uint8_t* h = k->file.view(at, kRecordHeader);
    uint64_t bytes = h ? uint64_t{load32(h + 24)} * kAlign : 0;
    set(at, kFreeWord);
    if (bytes < kMinBlock || class_size(bytes) != bytes) continue;  // leaks
    unsigned c = class_of(bytes);
    set(at + 8, heads[c]);
    heads[c] = at;
  }
  for (unsigned c = 0; c < kClasses; ++c) set(kOffFreeHeads + 8 * c, heads[c]);
  set(kOffPendingHead, 0);
  set(kOffPendingBytes, 0);
  set(kOffDataEnd, stop);
  set(kOffDataEndMirror, ~stop);
  set(kOffCount, live.size());
  set(kOffSeq, cut);
  // Past the blocks walked lie only records of commits lost or never made:
  // wiped, so that no sequence number of theirs is ever met again.
  if (size > stop && !k->file.wipe(stop, size - stop)) {
    bt.reset();
    return io_error("write");
  }
  s = commit(k, true);
  bt.reset();
  if (s.ok())
    log(k, KIV_LOG_WARNING,
        "rebuilt the table from the records after a restart: kept " + std::to_string(kept) +
            " commits that were not durable, dropped " + std::to_string(lost) +
            " records written after the first one missing");
  return s;
}

}  // namespace

Status begin_interval(KIV* k) {
  KIV_REQUIRE(may_write(k));
  IntervalMark w = read_interval(k);
  if (w.valid()) {
    // A block past the end of data means a transaction cancelled or failed,
    // or a writer died, since: its records are neutralised before any
    // commit can take their sequence numbers.
    uint64_t end;
    bool wiped = false;
    if (Status s = data_end(k, end); !s.ok()) return s;
    if (Status s = clear_orphans(k, wiped); !s.ok()) return s;
    // The wipe reaches the disk before any record that takes their numbers
    // (a restart would take an old record for a new commit).
    if (wiped && !k->file.sync()) return io_error("fdatasync");
    uint64_t pending = 0;
    read_word(k, kOffPendingBytes, pending);
    if (pending <= std::max(kIntervalPendingBytes, (end - k->data_start) / 4)) return ok();
    if (Status s = checkpoint(k); !s.ok()) return s;
  }
  DurableState d;
  if (!durable_state(k, d)) return corrupt(kOffDurableSlots, "header page cut short");
  // A durable slot names the newest value of its words only until a commit
  // that is not durable changes them in place; replayed after that, it would
  // undo the later change, which a power cut may have kept in part. This
  // flush puts the durable commits' in-place writes on disk; from then on
  // their slots are not needed, and the applied mark and the interval mark
  // (which reach the disk only after this flush) say so.
  if (durable_tail(k) && !k->file.sync()) return io_error("fdatasync");
  bool wiped = false;
  if (Status s = clear_orphans(k, wiped); !s.ok()) return s;
  w = IntervalMark{};
  w.magic = kIntervalMagic;
  read_word(k, kOffSeq, w.seq);
  if (Status s = data_end(k, w.end); !s.ok()) return s;
  if (Status s = bucket_count(k, w.buckets); !s.ok()) return s;
  w.durable = last_durable_seq(d);
  uint8_t mark[kIntervalBytes];
  encode_interval_mark(w, mark);
  if (!k->file.write_word(kOffDurableApplied, w.durable) ||
      !k->file.write_at(mark, sizeof mark, kOffInterval))
    return io_error("write");
  // The interval mark reaches the disk before anything is changed in place:
  // a power cut from here on finds it, and rebuilds from the records.
  if (!k->file.sync()) return io_error("fdatasync");
  return ok();
}

Status sync_view(KIV* k, bool writing) {
  // What a file read without the mapping kept of it may be out of date.
  k->file.forget_window();
  bool repairer = owns_writer(k) || (k->writable && k->nolock && writing);
  // In another boot than the file's last writer's, the file holds what its
  // last flush put on disk and any part of what was written since: the
  // durable commits are replayed from their slots, and a live slot (the
  // commit of a writer that was not durable) is trusted only when neither
  // boot is known.
  bool restarted = !same_boot(k);
  const uint8_t* fid = k->file.view(kOffBootId, 16);
  bool trust_live = !restarted || !fid || !known(fid) || !known(my_boot_id().data());
  if (restarted) {
    if (durable_tail(k))
      load_tail(k);
    else
      k->tail.clear();
    // The interval mark is in force unless a durable commit after it
    // reached the disk (its slot then lies above the mark's floor).
    IntervalMark w = read_interval(k);
    bool rebuild_needed = w.valid() && k->tail.empty();
    if (repairer) {
      if (Status s = restart(k, trust_live); !s.ok()) return s;
      Status s;
      if (rebuild_needed) {
        s = rebuild(k, w);
      } else {
        uint64_t pending = 0;
        read_word(k, kOffPendingHead, pending);
        // Blocks left pending by a durable commit whose slot did not reach
        // the disk (its flush had made the commits before it whole), or a
        // mark a durable commit replayed above had cleared.
        if (pending != 0 || w.valid()) s = checkpoint(k);
      }
      const std::array<uint8_t, 16>& id = my_boot_id();
      if (s.ok() && (!k->file.write_word(kOffBootId, load64(id.data())) ||
                     !k->file.write_word(kOffBootId + 8, load64(id.data() + 8))))
        s = io_error("write");
      if (!s.ok()) return s;
      restarted = false;
    } else if (rebuild_needed) {
      return error(KIV_ERR_IO,
                   "a system restart left commits that were not durable: the database must be "
                   "recovered by a writer first (open it once for writing)");
    }
  }
  const std::vector<Word> none;
  const std::vector<Word>& tail = restarted ? k->tail : none;

  Slot state;
  std::vector<Word> entries;
  uint32_t crc = 0;
  if (Status s = read_slot(k, state, entries, crc); !s.ok()) return s;
  if (state != Slot::absent && !trust_live && restarted) state = Slot::invalid;
  if (state == Slot::absent) {
    k->recovered.clear();
    for (const Word& e : tail) k->recovered[e.off] = e.val;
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
  if (repairer) {
    k->recovered.clear();
    return repair(k, state, entries);
  }
  if (state == Slot::invalid) {
    k->recovered.clear();
    for (const Word& e : tail) k->recovered[e.off] = e.val;
    return ok();
  }
  if (tail.empty() && !k->recovered_tail && !k->recovered.empty() && k->recovered_crc == crc)
    return ok();
  k->recovered.clear();
  for (const Word& e : tail) k->recovered[e.off] = e.val;
  for (const Word& e : entries) k->recovered[e.off] = e.val;
  k->recovered_crc = crc;
  k->recovered_tail = !tail.empty();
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
  // A durable commit makes the blocks that commits before it set pending
  // free, and closes the interval they were made in.
  bool interval = durable && interval_open(k);
  uint64_t pending = 0;
  if (durable) read_word(k, kOffPendingHead, pending);
  if (interval || pending != 0) {
    if (Status s = convert_pending(k); !s.ok()) return fail_batch(k, s);
  }
  if (bt.empty()) return ok();

  std::vector<Word>& e = k->commit_words;
  bt.sorted(e);
  uint64_t end;
  if (Status s = data_end(k, end); !s.ok()) return fail_batch(k, s);
  uint64_t new_end = end;
  read_word(k, kOffDataEnd, new_end);

  std::vector<uint8_t>& journal = k->journal;
  journal.resize(16 * e.size());
  for (size_t i = 0; i < e.size(); ++i) {
    store64(journal.data() + 16 * i, e[i].off);
    store64(journal.data() + 16 * i + 8, e[i].val);
  }
  DurableState state;
  if (durable && !durable_state(k, state))
    return fail_batch(k, corrupt(kOffDurableSlots, "header page cut short"));
  uint64_t dseq = durable ? last_durable_seq(state) + 1 : 0;
  bool inline_j = e.size() <= kInlineEntries;
  // A durable commit's inline journal goes to the area of its parity: the
  // other one may hold the previous durable commit's, which a power cut
  // before this commit's flush still needs.
  uint64_t joff = inline_j ? inline_journal(dseq) : end;
  // Before the commit point a failure leaves nothing of the commit for
  // anyone: what was written lies past the end of data or in free blocks.
  if (!inline_j && !k->file.write_at(journal.data(), journal.size(), joff))
    return fail_batch(k, io_error("write journal"));
  uint8_t slot[kDurableSlotBytes];
  if (durable) {
    DurableSlot d;
    d.seq = dseq;
    d.journal = joff;
    d.count = e.size();
    d.region_start = std::min(bt.committed_end, new_end);
    d.region_end = new_end;
    if (!durable_crc(k, d, journal.data(), d.crc))
      return fail_batch(k, corrupt(d.region_start, "appended blocks past the end of the file"));
    d.magic = kDurableMagic;
    encode_durable_slot(d, slot);
  }

  // The first flush of a durable commit that closes an interval: the
  // commits made in place since the interval mark become whole on disk,
  // before the mark is cleared (a power cut before this flush ends finds
  // the mark, and rebuilds from the records; its pending blocks and
  // tombstones are still there).
  if (interval && !k->file.sync()) return fail_batch(k, io_error("fdatasync"));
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
  if (durable) {
    // The durable slot is written after the live one: a writer that dies
    // before this leaves a live slot (the next writer completes the commit
    // in place) and no durable slot that a restart could replay over later
    // commits.
    // The interval mark is cleared first, in the sector of the slot: with
    // the mark gone and the slot not valid, the state is that of the flush
    // above, whole.
    uint64_t at = durable_slot_at(dseq);
    if ((interval && !k->file.write_word(kOffInterval, 0)) ||
        !k->file.write_at(slot + 8, sizeof slot - 8, at + 8) ||
        !k->file.write_word(at, load64(slot)))
      late = io_error("write");
    // The one flush of a durable commit. The appended blocks, the journal
    // and the durable slot reach the disk together: a power cut before it
    // ends leaves a durable slot whose crc holds (the commit is replayed
    // whole) or fails (it never happened, and the previous durable commit's
    // slot, which this commit left alone, is replayed). It also puts the
    // previous durable commit's in-place writes on disk, so that the next
    // durable commit may reuse that commit's slot.
    if (late.ok() && !k->file.sync()) late = io_error("fdatasync");
  }
  Status s = apply(k, e.data(), e.size());
  // A journal past the end of data is overwritten by the next appends, which
  // may reach the disk before that commit's flush: the words it describes go
  // to disk first.
  if (s.ok() && durable && !inline_j && !k->file.sync() && late.ok()) late = io_error("fdatasync");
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
