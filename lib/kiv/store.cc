// The write path: stores and deletes gather their changes in a batch, and a
// commit (journal.cc) makes a batch part of the file.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crc32c.h"
#include "engine.h"

namespace kiv {

// Appends gathered in memory are written once they reach this size.
constexpr size_t kPendingLimit = 4 << 20;

Status flush_pending(KIV* k) {
  KIV_REQUIRE(may_write(k));
  Batch& b = k->batch;
  if (b.pending.empty()) return ok();
  uint64_t end = b.pending_start + b.pending.size();
  if (!k->file.reserve(end)) return io_error("write");
  // A cancel wipes what this write leaves, even half done.
  b.appended_end = std::max(b.appended_end, end);
  if (!k->file.write_at(b.pending.data(), b.pending.size(), b.pending_start))
    return io_error("write");
  // The batch goes on to read many written records (and to link them, as
  // the table grows): map them now rather than a page at a time.
  if (b.pending.size() >= kPendingLimit / 2)
    k->file.populate(b.pending_start, b.pending.size(), true);
  b.pending.clear();
  return ok();
}

void begin_batch(KIV* k) {
  Batch& b = k->batch;
  b.reset();
  b.active = true;
  uint64_t end;
  b.committed_end = data_end(k, end).ok() ? end : UINT64_MAX;
}

Status put_word(KIV* k, uint64_t off, uint64_t value) {
  Batch& b = k->batch;
  if (off < b.committed_end) {
    b.set(off, value);
    return ok();
  }
  if (!b.pending.empty() && off >= b.pending_start) {
    if (off - b.pending_start > b.pending.size() - 8 || b.pending.size() < 8)
      return corrupt(off, "word past the blocks of the batch");
    store64(b.pending.data() + (off - b.pending_start), value);
    return ok();
  }
  if (!k->file.write_word(off, value)) return io_error("write");
  return ok();
}

namespace {

uint64_t word_or_zero(KIV* k, uint64_t off) {
  uint64_t v = 0;
  read_word(k, off, v);
  return v;
}

// Takes a block of exactly `size` bytes off its free list, or 0 when the list
// is empty. A damaged list is dropped (its space leaks) rather than trusted.
uint64_t pop_free(KIV* k, uint64_t size, uint64_t limit) {
  uint64_t head = kOffFreeHeads + 8 * class_of(size);
  uint64_t off = word_or_zero(k, head);
  if (off == 0) return 0;
  Block b;
  if (!read_block(k, off, limit, b).ok() || b.magic != kFreeMagic || b.size != size) {
    k->batch.set(head, 0);
    return 0;
  }
  uint64_t next = b.next;
  if (next != 0 && (next % kAlign != 0 || next < k->data_start || next >= limit)) next = 0;
  k->batch.set(head, next);
  return off;
}

}  // namespace

namespace {
Status place_record(KIV* k, std::string_view key, const Datum* parts, int count, const Found& f,
                    const Block& old, uint64_t limit, uint64_t used, uint64_t size);
Status write_large_record(KIV* k, std::string_view key, const Datum* parts, int count,
                          uint32_t hash, uint64_t seq, uint64_t next, uint64_t off, uint64_t used,
                          uint64_t size, bool reused);
Status link_record(KIV* k, const Found& f, const Block& old, uint64_t off, uint64_t link,
                   uint64_t seq, uint64_t size, bool reused);
Status put_block(KIV* k, const std::vector<uint8_t>& img, uint64_t off, uint64_t size, bool reused,
                 uint64_t word0, uint64_t next);
Status retire(KIV* k, const Block& old);
Status write_tombstone(KIV* k, std::string_view key, uint32_t hash);
}  // namespace

Status fail_batch(KIV* k, Status s) {
  k->batch.failed = true;
  k->tx_failure = s.message;
  k->tx_failure_errno = s.sys_errno;
  return s;
}

Status store(KIV* k, std::string_view key, const Datum* parts, int count, int flag) {
  KIV_REQUIRE(may_write(k));
  uint64_t value_len = 0;
  for (int i = 0; i < count; ++i) value_len += parts[i].length;
  if (key.size() > UINT32_MAX || value_len > UINT32_MAX ||
      kRecordHeader + key.size() + value_len > kMaxBlock)
    return error(KIV_ERR_EINVAL, "record too large");

  Found f;
  Block old;
  if (Status s = find(k, key, false, f, &old); !s.ok()) return s;
  if (f.found && flag == KIV_INSERT) return error(KIV_ERR_EXISTS, "key exists already");

  uint64_t limit;
  if (Status s = data_end(k, limit); !s.ok()) return s;
  uint64_t used = kRecordHeader + key.size() + value_len;
  uint64_t size = class_size(used);
  // From here on the store changes the batch: a failure leaves it half made.
  Status s = place_record(k, key, parts, count, f, old, limit, used, size);
  if (!s.ok()) return fail_batch(k, s);
  return s;
}

namespace {

// The header of a live record about to be written.
RecordHeader live_header(uint64_t key_len, uint64_t value_len, uint64_t size, uint32_t hash,
                         uint64_t seq, uint64_t next) {
  RecordHeader r;
  r.magic = kLiveMagic;
  r.next = next;
  r.key_len = static_cast<uint32_t>(key_len);
  r.value_len = static_cast<uint32_t>(value_len);
  r.size = size;
  r.hash = hash;
  r.seq = seq;
  return r;
}

Status place_record(KIV* k, std::string_view key, const Datum* parts, int count, const Found& f,
                    const Block& old, uint64_t limit, uint64_t used, uint64_t size) {
  uint64_t value_len = used - kRecordHeader - key.size();
  uint64_t off = pop_free(k, size, limit);
  bool reused = off != 0;
  if (!reused) off = limit;

  uint64_t seq = word_or_zero(k, kOffSeq) + 1;
  // A new key goes to the head of its chain; a new version takes the place
  // of the old one.
  uint64_t next = f.found ? f.next : word_or_zero(k, f.head);
  uint64_t link = f.found ? f.link : f.head;

  // A large record is written piece by piece from the caller's buffers
  // rather than copied whole into an image first.
  if (used > kPendingLimit) {
    if (Status s =
            write_large_record(k, key, parts, count, f.hash, seq, next, off, used, size, reused);
        !s.ok())
      return s;
    return link_record(k, f, old, off, link, seq, size, reused);
  }

  std::vector<uint8_t>& img = k->scratch;
  img.resize(used);
  uint8_t* h = img.data();
  encode_record_header(live_header(key.size(), value_len, size, f.hash, seq, next), h);
  if (!key.empty()) std::memcpy(h + kRecordHeader, key.data(), key.size());
  uint8_t* v = h + kRecordHeader + key.size();
  for (int i = 0; i < count; ++i) {
    if (parts[i].length) std::memcpy(v, parts[i].bytes, parts[i].length);
    v += parts[i].length;
  }
  uint32_t crc =
      record_crc(h, h + kRecordHeader, key.size(), h + kRecordHeader + key.size(), value_len);
  store32(h + 4, crc);

  if (Status s = put_block(k, img, off, size, reused, live_word(crc), next); !s.ok()) return s;
  return link_record(k, f, old, off, link, seq, size, reused);
}

Status put_block(KIV* k, const std::vector<uint8_t>& img, uint64_t off, uint64_t size, bool reused,
                 uint64_t word0, uint64_t next) {
  Batch& bt = k->batch;
  const uint8_t* h = img.data();
  uint64_t used = img.size();
  if (reused) {
    // The block stays free, and its free-list word intact, until the commit
    // patches its first two words.
    if (!k->file.write_at(h + 16, used - 16, off + 16)) return io_error("write");
    bt.set(off, word0);
    bt.set(off + 8, next);
    return ok();
  }
  // Past the end of data nothing refers to the block until the commit;
  // appends are gathered and written in large pieces.
  if (bt.pending.empty()) bt.pending_start = off;
  bt.pending.insert(bt.pending.end(), h, h + used);
  bt.pending.resize(bt.pending.size() + (size - used));
  if (bt.pending.size() >= kPendingLimit) return flush_pending(k);
  return ok();
}

// A block given up by a store or delete: freed at the commit of a
// transaction; outside one set pending, its crc kept, until the next durable
// commit (a restart before then may need it back).
Status retire(KIV* k, const Block& old) {
  Batch& bt = k->batch;
  if (k->in_tx) {
    bt.freed.push_back(old.off);
    return put_word(k, old.off, kFreeWord);
  }
  if (Status s = put_word(k, old.off + 8, word_or_zero(k, kOffPendingHead)); !s.ok()) return s;
  if (Status s = put_word(k, old.off, pending_word(old.crc)); !s.ok()) return s;
  bt.set(kOffPendingHead, old.off);
  bt.set(kOffPendingBytes, word_or_zero(k, kOffPendingBytes) + old.size);
  return ok();
}

// Outside a transaction a delete leaves a tombstone: the key, no value, a
// sequence number of its own, born pending. A restart that rebuilds the
// table from the records takes the delete from it.
Status write_tombstone(KIV* k, std::string_view key, uint32_t hash) {
  uint64_t limit;
  if (Status s = data_end(k, limit); !s.ok()) return s;
  uint64_t used = kRecordHeader + key.size();
  uint64_t size = class_size(used);
  uint64_t off = pop_free(k, size, limit);
  bool reused = off != 0;
  if (!reused) off = limit;
  uint64_t seq = word_or_zero(k, kOffSeq) + 1;
  uint64_t next = word_or_zero(k, kOffPendingHead);
  std::vector<uint8_t>& img = k->scratch;
  img.resize(used);
  RecordHeader r = live_header(key.size(), 0, size, hash, seq, next);
  r.magic = kTombMagic;
  encode_record_header(r, img.data());
  if (!key.empty()) std::memcpy(img.data() + kRecordHeader, key.data(), key.size());
  uint32_t crc =
      record_crc(img.data(), img.data() + kRecordHeader, key.size(), nullptr, 0, kTombMagic);
  store32(img.data() + 4, crc);
  if (Status s = put_block(k, img, off, size, reused, tomb_word(crc), next); !s.ok()) return s;
  Batch& bt = k->batch;
  if (!reused) {
    bt.set(kOffDataEnd, off + size);
    bt.set(kOffDataEndMirror, ~(off + size));
  }
  bt.set(kOffSeq, seq);
  bt.set(kOffPendingHead, off);
  bt.set(kOffPendingBytes, word_or_zero(k, kOffPendingBytes) + size);
  return ok();
}

Status write_large_record(KIV* k, std::string_view key, const Datum* parts, int count,
                          uint32_t hash, uint64_t seq, uint64_t next, uint64_t off, uint64_t used,
                          uint64_t size, bool reused) {
  uint64_t value_len = used - kRecordHeader - key.size();
  std::vector<uint8_t> head(kRecordHeader + key.size());
  encode_record_header(live_header(key.size(), value_len, size, hash, seq, next), head.data());
  if (!key.empty()) std::memcpy(head.data() + kRecordHeader, key.data(), key.size());
  uint32_t crc = record_crc(head.data(), head.data() + kRecordHeader, key.size(), nullptr, 0);
  for (int i = 0; i < count; ++i)
    if (parts[i].length) crc = crc32c(crc, parts[i].bytes, parts[i].length);
  store32(head.data() + 4, crc);

  Batch& bt = k->batch;
  if (!reused) {
    // Appends gathered so far end where this record begins.
    if (Status s = flush_pending(k); !s.ok()) return s;
    if (!k->file.reserve(off + size)) return io_error("write");
    // A cancel wipes what these writes leave, even half done.
    bt.appended_end = std::max(bt.appended_end, off + size);
  }
  // A reused block keeps its first two words (free magic, free-list link)
  // until the commit patches them.
  uint64_t skip = reused ? 16 : 0;
  if (!k->file.write_at(head.data() + skip, head.size() - skip, off + skip))
    return io_error("write");
  uint64_t at = off + head.size();
  for (int i = 0; i < count; ++i) {
    if (parts[i].length && !k->file.write_at(parts[i].bytes, parts[i].length, at))
      return io_error("write");
    at += parts[i].length;
  }
  if (!reused) {
    // The padding of an appended block is zeros, as a gathered append's.
    static const std::vector<uint8_t> zeros(64 << 10);
    for (uint64_t end = off + size; at < end;) {
      uint64_t n = std::min<uint64_t>(zeros.size(), end - at);
      if (!k->file.write_at(zeros.data(), n, at)) return io_error("write");
      at += n;
    }
  } else {
    bt.set(off, live_word(crc));
    bt.set(off + 8, next);
  }
  return ok();
}

// Links a record written at `off` into its chain and the batch's counts.
Status link_record(KIV* k, const Found& f, const Block& old, uint64_t off, uint64_t link,
                   uint64_t seq, uint64_t size, bool reused) {
  Batch& bt = k->batch;
  if (!reused) {
    bt.set(kOffDataEnd, off + size);
    bt.set(kOffDataEndMirror, ~(off + size));
  }
  if (Status s = put_word(k, link, off); !s.ok()) return s;
  bt.set(kOffSeq, seq);
  k->mutations++;
  if (f.found) {
    note_move(k, f.off, old.seq, off);
    return retire(k, old);
  }
  bt.set(kOffCount, word_or_zero(k, kOffCount) + 1);
  return grow(k);
}

}  // namespace

Status remove(KIV* k, std::string_view key) {
  KIV_REQUIRE(may_write(k));
  Found f;
  Block old;
  if (Status s = find(k, key, false, f, &old); !s.ok()) return s;
  if (!f.found) return error(KIV_ERR_NOEXIST, "no such key");
  note_move(k, f.off, old.seq, 0);
  Batch& bt = k->batch;
  Status s = put_word(k, f.link, f.next);
  if (s.ok()) s = retire(k, old);
  if (s.ok() && !k->in_tx) s = write_tombstone(k, key, f.hash);
  if (!s.ok()) return fail_batch(k, s);
  bt.set(kOffCount, word_or_zero(k, kOffCount) - 1);
  k->mutations++;
  return ok();
}

}  // namespace kiv
