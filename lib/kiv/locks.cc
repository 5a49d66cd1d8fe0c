/*
 * Keeps this handle's fcntl open-file-description locks on two lock bytes, the writer byte and the
 * data byte. For each byte it counts how many shared and exclusive holds are out, and locks the
 * byte at the strongest mode still held. Callers pair acquire() with release() and acquire_both()
 * with release_both(). When locking is disabled only the recorded modes change, though creation
 * waits still call fcntl. The release paths save and restore errno, so a caller's error survives
 * the unlocking.
 */
#include "locks.h"

#include <fcntl.h>

#include <cerrno>

#include "format.h"
#include "util/io.h"

namespace kiv {
namespace {

// The wait flag selects the blocking F_OFD_SETLKW instead of F_OFD_SETLK. Only a return of 0
// counts as success.
bool set_lock(int fd, off_t start, off_t len, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return util::retry_on_eintr([&] { return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); }) ==
         0;
}

// LockMode::none maps to F_UNLCK, so lowering a byte to none unlocks it.
short type_of(LockMode m) {
  switch (m) {
    case LockMode::shared:
      return F_RDLCK;
    case LockMode::exclusive:
      return F_WRLCK;
    default:
      return F_UNLCK;
  }
}

off_t byte_offset(Locks::Byte b) { return b == Locks::writer ? kLockWriter : kLockData; }

}  // namespace

// For example, with one exclusive hold and two shared holds the byte stays exclusive. Releasing
// the exclusive hold then downgrades it to shared.
LockMode Locks::wanted(Byte b) const {
  if (exclusive_[b] > 0) return LockMode::exclusive;
  if (shared_[b] > 0) return LockMode::shared;
  return LockMode::none;
}

// No fcntl call is made when the mode is unchanged, and none at all when locking is disabled.
bool Locks::apply(Byte b, LockMode m, bool wait) {
  if (m == current_[b]) return true;
  if (enabled_ && !set_lock(fd_, byte_offset(b), 1, type_of(m), wait)) return false;
  current_[b] = m;
  return true;
}

bool Locks::acquire(Byte b, LockMode m) {
  (m == LockMode::exclusive ? exclusive_ : shared_)[b]++;
  if (apply(b, wanted(b), true)) return true;
  int e = errno;
  (m == LockMode::exclusive ? exclusive_ : shared_)[b]--;
  errno = e;
  return false;
}

// The n > 0 guard keeps an unmatched release from driving the count negative.
void Locks::release(Byte b, LockMode m) {
  int& n = (m == LockMode::exclusive ? exclusive_ : shared_)[b];
  if (n > 0) n--;
  int e = errno;
  apply(b, wanted(b), true);
  errno = e;
}

bool Locks::try_writer() {
  // This fails at once if the handle already holds the writer byte in any mode.
  if (current_[writer] != LockMode::none) return false;
  exclusive_[writer]++;
  if (apply(writer, LockMode::exclusive, false)) return true;
  exclusive_[writer]--;
  return false;
}

bool Locks::acquire_both() {
  // A byte already held goes through the counted path, writer byte before data byte.
  if (current_[writer] != LockMode::none || current_[data] != LockMode::none) {
    if (!acquire(writer, LockMode::exclusive)) return false;
    if (acquire(data, LockMode::exclusive)) return true;
    release(writer, LockMode::exclusive);
    return false;
  }
  if (enabled_ && !set_lock(fd_, kLockWriter, 2, F_WRLCK, true)) return false;
  exclusive_[writer]++;
  exclusive_[data]++;
  current_[writer] = current_[data] = LockMode::exclusive;
  return true;
}

void Locks::release_both() {
  // Only a lone exclusive hold on each byte is dropped with one call. Any other holds are released
  // one at a time.
  if (exclusive_[writer] == 1 && exclusive_[data] == 1 && shared_[writer] == 0 &&
      shared_[data] == 0) {
    exclusive_[writer] = exclusive_[data] = 0;
    int e = errno;
    if (enabled_) set_lock(fd_, kLockWriter, 2, F_UNLCK, true);
    errno = e;
    current_[writer] = current_[data] = LockMode::none;
    return;
  }
  release(data, LockMode::exclusive);
  release(writer, LockMode::exclusive);
}

bool Locks::wait_for_creator(bool exclusive) {
  if (enabled_ && exclusive) return acquire_both();
  // A handle without locking waits where it can, and goes on where the
  // file system has no locks.
  bool locked = set_lock(fd_, exclusive ? kLockWriter : kLockData, exclusive ? 2 : 1,
                         exclusive ? F_WRLCK : F_RDLCK, true);
  int e = errno;
  if (locked && !exclusive) set_lock(fd_, kLockData, 1, F_UNLCK, true);
  errno = e;
  // Without locking, a failed wait still counts as success.
  return locked || !enabled_;
}

void Locks::end_creation() {
  if (enabled_) {
    release_both();
    return;
  }
  int e = errno;
  set_lock(fd_, kLockWriter, 2, F_UNLCK, true);
  errno = e;
}

void Locks::drop_all() {
  int e = errno;
  if (enabled_ && fd_ >= 0 &&
      (current_[writer] != LockMode::none || current_[data] != LockMode::none))
    set_lock(fd_, kLockWriter, 2, F_UNLCK, true);
  errno = e;
  for (int b = 0; b < 2; ++b) {
    shared_[b] = exclusive_[b] = 0;
    current_[b] = LockMode::none;
  }
}

}  // namespace kiv
