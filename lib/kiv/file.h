// The database file: its descriptor, a read-only shared mapping of it for
// reads, and positioned writes. Reads never go past the mapped size, which
// never exceeds the file's size when it was mapped, so no read of a damaged
// or cut-off file can fault.
//
// The library never makes a file shorter, and every byte it adds is really
// allocated (no holes): a page that any process has mapped stays backed by
// the file, so no reader can fault whatever a writer does meanwhile, even on
// a full file system (where touching a hole of a shared mapping of tmpfs
// raises SIGBUS).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "util/unique_fd.h"

namespace kiv {

#ifdef KIV_SEAM
// Sees every change the library makes to a file and every flush, in the
// order they are made: only in the copy of the library that the power-cut
// test builds with KIV_SEAM defined. Reports come after the change, and only
// for changes that were made.
class FileObserver {
 public:
  virtual ~FileObserver() = default;
  // Bytes [off, off + bytes.size()) of the file behind fd now hold bytes.
  virtual void wrote(int fd, uint64_t off, std::span<const uint8_t> bytes) = 0;
  // The file behind fd is now at least `size` bytes long; bytes it gained
  // without a write are zeros.
  virtual void grew(int fd, uint64_t size) = 0;
  // fdatasync of the file behind fd succeeded.
  virtual void synced(int fd) = 0;
};
// Installs the observer of every File (null: none).
void observe_files(FileObserver* observer);
#endif

class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Takes ownership of fd; a writable file is mapped for writing as well.
  void adopt(util::unique_fd fd, bool writable) {
    fd_ = std::move(fd);
    writable_ = writable;
  }
  // Lets writes go through the mapping (plain stores, no system call) once
  // the file has no holes: a store into a hole of a full file system would
  // fault, so holes left by a sparse copy are allocated first. Stays with
  // positioned writes when they cannot be. One lseek on a file without holes.
  //
  // Single words (write_word) then go through the mapping wherever they lie:
  // one store, which a reader without locks sees whole. Byte ranges
  // (write_at, wipe) go there only within the first `prefix` bytes, the
  // page that every commit writes with single words anyway; elsewhere a
  // positioned write is cheaper. The first store into a page of the mapping
  // after each flush takes a fault, since the flush write-protects the pages
  // it cleans (and the fault updates the file's times); a positioned write
  // takes none, and leaves the flush no page of the mapping to clean.
  void write_through_mapping(uint64_t prefix);
  bool writes_through_mapping() const { return map_writes_; }
  int fd() const { return fd_.get(); }
  // Closes the descriptor; false (errno set) when close(2) failed.
  bool close();

  // Bytes [off, off + len) of the file, or null when they lie past its end.
  // The pointer stays valid until the next call of view() or remap().
  const uint8_t* view(uint64_t off, uint64_t len) {
    if (mapped_reads_ && off <= map_size_ && len <= map_size_ - off) return map_ + off;
    return view_elsewhere(off, len);
  }
  // Maps the whole file as it is now; false on a system error.
  bool remap();

  // Whether the file has holes (a sparse copy made by another program).
  bool has_holes() const;
  // Reads with pread from now on instead of through the mapping: touching a
  // hole through a shared mapping of a full tmpfs raises SIGBUS, a pread of
  // it reads zeros. view() then reads a window of the file into a buffer,
  // kept until forget_window() (the file may change between two locked
  // operations) or a view outside it.
  void read_without_mapping();
  bool maps_reads() const { return mapped_reads_; }
  void forget_window() { window_len_ = 0; }
  uint64_t mapped_size() const { return map_size_; }

  // Writes bytes: through the mapping when it may and they lie within the
  // prefix given to write_through_mapping(), else with pwrite. Writes are
  // seen by other processes in the order they are made.
  bool write_at(const void* data, size_t len, uint64_t off);
  // Maps the pages of bytes [off, off + len) in advance, for reading, or
  // with `write` for writing as well where writes go through the mapping
  // (which makes them dirty: only for pages just written): one system call
  // instead of a page fault per page. Only a hint.
  void populate(uint64_t off, uint64_t len, bool write);
  // Writes one aligned word in a single store, so that a reader without
  // locks sees either its old or its new value.
  bool write_word(uint64_t off, uint64_t value);
  bool read_at(void* data, size_t len, uint64_t off) const;
  // Reads up to len bytes at off with pread, going on after short reads: the
  // number read, fewer where the file ends first, or -1 with errno set.
  int64_t read_upto(void* data, size_t len, uint64_t off) const;
  // Current size, or -1 with errno set.
  int64_t size() const;
  // Makes the file at least `need` bytes long, growing it in generous steps
  // so that a stream of appends seldom changes its size. The new space is
  // allocated: a full disk fails here (ENOSPC), not at a later touch.
  bool reserve(uint64_t need);
  // Allocates bytes [off, off + len), growing the file to their end.
  bool allocate(uint64_t off, uint64_t len);
  // Overwrites bytes [off, off + len) with zeros.
  bool wipe(uint64_t off, uint64_t len);
  bool sync();

 private:
  void unmap();
  // view() of bytes the mapping does not hold, or without a mapping.
  const uint8_t* view_elsewhere(uint64_t off, uint64_t len);
  // The mapping's bytes [off, off + len) when writes may go there, else null.
  uint8_t* writable_view(uint64_t off, uint64_t len);
  // ... for a range of bytes rather than a single word.
  uint8_t* writable_range(uint64_t off, uint64_t len) {
    return off < map_prefix_ && len <= map_prefix_ - off ? writable_view(off, len) : nullptr;
  }

  util::unique_fd fd_;
  bool writable_ = false;
  bool mapped_reads_ = true;
  std::vector<uint8_t> window_;
  uint64_t window_off_ = 0;
  uint64_t window_len_ = 0;
  bool map_writes_ = false;
  uint64_t map_prefix_ = 0;  // byte ranges below it go through the mapping
  uint8_t* map_ = nullptr;
  uint64_t map_size_ = 0;
  uint64_t known_size_ = 0;
};

}  // namespace kiv
