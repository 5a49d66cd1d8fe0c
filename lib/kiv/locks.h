// The two lock bytes of a database and how much of each this handle holds.
//
// Invariants of the protocol (see docs/kiv-format.md):
//   - the writer byte is held exclusively by whoever changes the file;
//   - the data byte is held shared by readers and exclusively, always under
//     the writer byte, by a writer while it applies a commit;
//   - a writer takes the writer byte before the data byte, never after.
// Locks are open-file-description locks, so two handles in one process
// exclude each other just as two processes do, and closing some other
// descriptor of the file never drops them.
#pragma once

#include <sys/types.h>

namespace kiv {

enum class LockMode { none, shared, exclusive };

class Locks {
 public:
  enum Byte { writer = 0, data = 1 };

  Locks() = default;
  void attach(int fd, bool enabled) {
    fd_ = fd;
    enabled_ = enabled;
  }
  bool enabled() const { return enabled_; }

  // Counted holds: the byte is locked at the strongest mode still held.
  // acquire() waits; it fails (false, errno set) only on a system error.
  bool acquire(Byte b, LockMode m);
  void release(Byte b, LockMode m);
  // Takes the writer byte without waiting; false when someone else has it.
  bool try_writer();
  // Both bytes exclusively with one call, as a single store does.
  bool acquire_both();
  void release_both();
  // Lets go of everything, explicitly: a child made by fork() may share the
  // open file description, and closing our descriptor alone would leave the
  // locks held in its name.
  void drop_all();

  LockMode held(Byte b) const { return current_[b]; }

  // Waits until no creator of the file holds its lock bytes: both taken and
  // kept (`exclusive`, by a writer that may complete the file), or the data
  // byte taken shared and let go at once. Used at open, even by a handle
  // without locking (its caller cannot vouch for a creator it never saw);
  // false (errno set) on a system error.
  bool wait_for_creator(bool exclusive);
  void end_creation();

 private:
  bool apply(Byte b, LockMode m, bool wait);
  LockMode wanted(Byte b) const;

  int fd_ = -1;
  bool enabled_ = false;
  int shared_[2] = {0, 0};
  int exclusive_[2] = {0, 0};
  LockMode current_[2] = {LockMode::none, LockMode::none};
};

}  // namespace kiv
