/*
 * Wraps the database descriptor with two read paths and two write paths. Reads come through a
 * shared mapping, or, after read_without_mapping(), from a buffer window filled with pread. Writes
 * are stores into the mapping once write_through_mapping() allowed them, or pwrite otherwise.
 * map_size_ bounds reads; known_size_, raised by writes and allocations, bounds stores into the
 * mapping. Every change is followed by a release fence and, where KIV_SEAM is defined, a report to
 * the observer after it was made.
 */
#include "file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "util/io.h"

namespace kiv {
namespace {

// Zeros are written in pieces of this size.
constexpr size_t kZeroChunk = 64 << 10;

#ifdef KIV_SEAM
// Null unless observe_files() installed one; reports are then dropped.
FileObserver* observer = nullptr;
void report_write(int fd, uint64_t off, const void* data, size_t len) {
  if (observer) observer->wrote(fd, off, {static_cast<const uint8_t*>(data), len});
}
void report_growth(int fd, uint64_t size) {
  if (observer) observer->grew(fd, size);
}
void report_sync(int fd) {
  if (observer) observer->synced(fd);
}
#else
// Without KIV_SEAM the reports are empty and compile away.
void report_write(int, uint64_t, const void*, size_t) {}
void report_growth(int, uint64_t) {}
void report_sync(int) {}
#endif

}  // namespace

#ifdef KIV_SEAM
void observe_files(FileObserver* o) { observer = o; }
#endif

File::~File() { close(); }

bool File::close() {
  // The mapping goes before the descriptor is closed.
  unmap();
  // Closed here rather than by the owner, whose close error would be lost.
  return !fd_ || ::close(fd_.release()) == 0;
}

void File::unmap() {
  if (map_) munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
}

int64_t File::size() const {
  struct stat st;
  if (fstat(fd_.get(), &st) != 0) return -1;
  return st.st_size;
}

// Refreshes known_size_ from fstat. Without mapped reads it only records the size, and drops the
// window since the file may have changed.
bool File::remap() {
  int64_t sz = size();
  if (sz < 0) return false;
  known_size_ = static_cast<uint64_t>(sz);
  if (!mapped_reads_) {
    map_size_ = known_size_;
    window_len_ = 0;
    return true;
  }
  if (static_cast<uint64_t>(sz) == map_size_) return true;
  // mmap rejects a length of zero, so an empty file is simply unmapped.
  if (sz == 0) {
    unmap();
    return true;
  }
  void* p;
  // mremap may move the mapping, which invalidates every pointer view() returned before.
  if (map_)
    p = mremap(map_, map_size_, static_cast<size_t>(sz), MREMAP_MAYMOVE);
  else
    p = mmap(nullptr, static_cast<size_t>(sz), writable_ ? PROT_READ | PROT_WRITE : PROT_READ,
             MAP_SHARED, fd_.get(), 0);
  if (p == MAP_FAILED) {
    // errno is saved because munmap may change it.
    int e = errno;
    if (map_) unmap();
    errno = e;
    return false;
  }
  map_ = static_cast<uint8_t*>(p);
  map_size_ = static_cast<uint64_t>(sz);
  return true;
}

bool File::has_holes() const {
  struct stat st;
  if (fstat(fd_.get(), &st) != 0 || st.st_size <= 0) return false;
  // SEEK_HOLE also reports space allocated but never written (ext4, tmpfs),
  // which reads safely: only a file with fewer blocks than bytes has holes.
  off_t hole = lseek(fd_.get(), 0, SEEK_HOLE);
  // st_blocks counts 512-byte units. A 1 MiB file with 1024 blocks has only 512 KiB allocated, so
  // it has holes.
  return hole >= 0 && hole < st.st_size && st.st_blocks * 512 < st.st_size;
}

void File::read_without_mapping() {
  unmap();
  mapped_reads_ = false;
  map_writes_ = false;
  (void)remap();
}

const uint8_t* File::view_elsewhere(uint64_t off, uint64_t len) {
  // Rejects ranges whose end would wrap around.
  if (off > UINT64_MAX - len) return nullptr;
  if (!mapped_reads_) {
    if (off >= window_off_ && off + len <= window_off_ + window_len_)
      return window_.data() + (off - window_off_);
    if (off + len > map_size_ && (!remap() || off + len > map_size_)) return nullptr;
    // A window of at least 64 KiB, as far as the file goes.
    uint64_t n = std::min(std::max<uint64_t>(len, 64 << 10), map_size_ - off);
    // Cleared before the read, so a failed read leaves no window claimed.
    window_len_ = 0;
    window_.resize(static_cast<size_t>(n));
    if (!read_at(window_.data(), static_cast<size_t>(n), off)) return nullptr;
    window_off_ = off;
    window_len_ = n;
    return window_.data();
  }
  // Remaps once to pick up growth by other writers, then gives up.
  if (off + len > map_size_) {
    if (!remap() || off + len > map_size_) return nullptr;
  }
  return map_ + off;
}

uint8_t* File::writable_view(uint64_t off, uint64_t len) {
  if (!map_writes_ || off > UINT64_MAX - len || off + len > known_size_) return nullptr;
  if (off + len > map_size_ && (!remap() || off + len > map_size_)) return nullptr;
  return map_ + off;
}

void File::write_through_mapping(uint64_t prefix) {
  map_prefix_ = prefix;
  if (!writable_ || !mapped_reads_) return;
  int64_t sz = size();
  if (sz < 0) return;
  // A hole before the end, or a failing lseek, leads to allocating the whole file. If that fails,
  // writes stay positioned.
  off_t hole = lseek(fd_.get(), 0, SEEK_HOLE);
  if (hole < 0 || hole < sz) {
    int e = posix_fallocate(fd_.get(), 0, sz);
    if (e != 0) return;
  }
  map_writes_ = true;
}

bool File::write_at(const void* data, size_t len, uint64_t off) {
  // The bytes are reported from the mapping itself, after the store.
  if (uint8_t* dst = writable_range(off, len)) {
    std::memcpy(dst, data, len);
    std::atomic_thread_fence(std::memory_order_release);
    report_write(fd_.get(), off, dst, len);
    return true;
  }
  const int fd = fd_.get();
  // Each piece written is reported through the callback, so a write cut short is still seen up to
  // where it got.
  const int e = util::pwrite_all(fd, data, len, static_cast<off_t>(off),
                                 [fd](off_t at, const char* bytes, size_t n) {
                                   report_write(fd, static_cast<uint64_t>(at), bytes, n);
                                 });
  if (e != 0) {
    errno = e;
    return false;
  }
  // Ordered before every later store through the mapping, as those are.
  std::atomic_thread_fence(std::memory_order_release);
  // Lets writable_view() reach these bytes later.
  known_size_ = std::max(known_size_, off + len);
  return true;
}

void File::populate(uint64_t off, uint64_t len, bool write) {
#ifndef MADV_POPULATE_READ
  // Defined here where the system headers lack the names.
  constexpr int MADV_POPULATE_READ = 22, MADV_POPULATE_WRITE = 23;
#endif
  // view() remaps when needed; an unmapped range has nothing to populate.
  if (len == 0 || !mapped_reads_ || !view(off, len)) return;
  uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start. With 4096-byte pages, off 5000 and len 100 give start 4096
  // and length 1004.
  uint64_t start = off / page * page;
  // A failure (an old kernel) only leaves the pages to be faulted in.
  (void)madvise(map_ + start, off + len - start,
                write && map_writes_ ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
}

bool File::write_word(uint64_t off, uint64_t value) {
  // Only an 8-aligned word inside the mapping is a single store; anything else takes write_at().
  if (uint8_t* dst = writable_view(off, 8); dst && off % 8 == 0) {
    __atomic_store_n(reinterpret_cast<uint64_t*>(dst), value, __ATOMIC_RELEASE);
    // Ordered before every later write as well: the commit sequence made
    // odd must be seen before the changes it announces.
    std::atomic_thread_fence(std::memory_order_release);
    report_write(fd_.get(), off, dst, 8);
    return true;
  }
  return write_at(&value, 8, off);
}

bool File::read_at(void* data, size_t len, uint64_t off) const {
  // pread_all returns its error code, which is moved into errno for the caller.
  const int e = util::pread_all(fd_.get(), data, len, static_cast<off_t>(off));
  if (e != 0) errno = e;
  return e == 0;
}

int64_t File::read_upto(void* data, size_t len, uint64_t off) const {
  auto* p = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < len) {
    // EINTR retries; zero bytes read means end of file, and the shorter count is returned.
    ssize_t n = ::pread(fd_.get(), p + done, len - done, static_cast<off_t>(off + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

bool File::allocate(uint64_t off, uint64_t len) {
  if (len == 0) return true;
  // posix_fallocate returns the error rather than setting errno.
  int e = posix_fallocate(fd_.get(), static_cast<off_t>(off), static_cast<off_t>(len));
  if (e != 0) {
    errno = e;
    return false;
  }
  known_size_ = std::max(known_size_, off + len);
  report_growth(fd_.get(), off + len);
  return true;
}

bool File::reserve(uint64_t need) {
  if (need <= known_size_) return true;
  int64_t sz = size();
  if (sz < 0) return false;
  known_size_ = static_cast<uint64_t>(sz);
  if (need <= known_size_) return true;
  // The step is at least 64 KiB or an eighth of the file. With 1 MiB known and need 1 MiB + 100,
  // the target is 1.125 MiB.
  uint64_t target = std::max(need, known_size_ + std::max<uint64_t>(64 << 10, known_size_ / 8));
  if (allocate(known_size_, target - known_size_)) return true;
  // The generous step may not fit where the bytes needed still do: on a full
  // disk (ENOSPC) or under the file size limit (EFBIG).
  return (errno == ENOSPC || errno == EFBIG) && target > need &&
         allocate(known_size_, need - known_size_);
}

bool File::wipe(uint64_t off, uint64_t len) {
  if (uint8_t* dst = writable_range(off, len)) {
    std::memset(dst, 0, len);
    std::atomic_thread_fence(std::memory_order_release);
    report_write(fd_.get(), off, dst, len);
    return true;
  }
  // Larger or later ranges take zeros from a static buffer: wiping 150 KiB makes writes of 64, 64
  // and 22 KiB.
  static const uint8_t zeros[kZeroChunk] = {};
  while (len > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, sizeof zeros));
    if (!write_at(zeros, n, off)) return false;
    off += n;
    len -= n;
  }
  return true;
}

bool File::sync() {
  // Reported only after fdatasync succeeded.
  if (fdatasync(fd_.get()) != 0) return false;
  report_sync(fd_.get());
  return true;
}

}  // namespace kiv
