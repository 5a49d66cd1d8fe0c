// Building results and handing messages to the handle's log function.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine.h"

namespace kiv {

Status error(enum kiv_error code, std::string message) { return {code, std::move(message), 0}; }

// Builds a KIV_ERR_CORRUPT result with sys_errno 0; for example, offset 4096 and "bad magic" give
// "damaged database at offset 4096: bad magic".
Status corrupt(uint64_t off, std::string_view what) {
  return {KIV_ERR_CORRUPT,
          "damaged database at offset " + std::to_string(off) + ": " + std::string(what), 0};
}

Status io_error(std::string_view what) {
  // errno is copied before the strings below are built, so the number stored is the one left by
  // the failed call.
  int e = errno;
  return {KIV_ERR_IO, std::string(what) + ": " + std::strerror(e), e};
}

void precondition_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "libkiv: %s:%d: precondition failed: %s\n", file, line, what);
  std::abort();
}

void log(KIV* k, enum kiv_log_level level, const std::string& message) {
  // Does nothing for a null handle or one without a log function; passing the text as a "%s"
  // argument keeps any percent signs in it literal.
  if (k && k->log.log_fn) k->log.log_fn(k, level, "%s\n", message.c_str());
}

HandleState state_of(const KIV* k) {
  // unsynced outranks every other flag, so a handle inside a transaction still reports failed.
  if (k->unsynced) return HandleState::failed;
  if (k->in_tx) return k->writable ? HandleState::in_transaction : HandleState::in_read_transaction;
  return k->batch.active ? HandleState::writing : HandleState::idle;
}

void check_state(const KIV* k, const char* when) {
  auto fail = [&](const char* why) {
    std::string what = std::string(why) + " (" + when + ")";
    precondition_failed(what.c_str(), __FILE__, __LINE__);
  };
  LockMode writer = k->locks.held(Locks::writer), data = k->locks.held(Locks::data);
  LockMode want_writer = LockMode::none, want_data = LockMode::none;
  // Expected modes: a write lockall wants both bytes exclusive; otherwise a read lockall wants
  // data shared. A write transaction then adds the writer lock exclusive, and a read transaction
  // adds data shared.
  if (k->lockall_write > 0) want_writer = want_data = LockMode::exclusive;
  if (want_data == LockMode::none && k->lockall_read > 0) want_data = LockMode::shared;
  switch (state_of(k)) {
    case HandleState::writing:
      fail("a store or delete still under way");
      break;
    case HandleState::in_transaction:
      want_writer = LockMode::exclusive;
      if (!k->batch.active) fail("a transaction without its batch");
      break;
    case HandleState::in_read_transaction:
      if (want_data == LockMode::none) want_data = LockMode::shared;
      break;
    case HandleState::idle:
    case HandleState::failed:
      if (k->batch.failed) fail("a failed batch outside a transaction");
      break;
  }
  if (writer != want_writer || data != want_data)
    fail("the lock bytes held do not match the handle's state");
}

}  // namespace kiv
