// Nested transactions: what each level's cancel discards and keeps, and a
// process killed before (or while) it commits.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "vyrtest.h"

namespace {

using vyrtest::add_ldif;
using vyrtest::search;
using vyrtest::VyrTest;

using Txn = VyrTest;

// "n7" from "n" and 7, by appending (GCC 12 at -O3 misreads "n" + to_string
// as an overlapping copy).
std::string numbered(std::string prefix, long n) {
  prefix += std::to_string(n);
  return prefix;
}

std::string entry(const std::string& name) {
  return "dn: cn=" + name + ",dc=t\ncn: " + name + "\n";
}

std::vector<std::string> all(vyr_context* vyr) {
  return search(vyr, "dc=t", VYR_SCOPE_ONELEVEL, nullptr);
}

std::vector<std::string> dns(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(std::string("cn=") + n + ",dc=t");
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Txn, InnerCancelDiscardsOnlyItsOwnLevel) {
  ASSERT_EQ(add_ldif(vyr_, "dn: dc=t\ndc: t\n\n" + entry("keep") + "\n" + entry("gone")), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);
  ASSERT_EQ(add_ldif(vyr_, entry("a")), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);  // level 2
  ASSERT_EQ(add_ldif(vyr_, entry("b")), 0);
  ASSERT_EQ(vyr_delete(vyr_, dn("cn=keep,dc=t")), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);  // level 3, cancelled
  ASSERT_EQ(add_ldif(vyr_, entry("c")), 0);
  ASSERT_EQ(vyr_delete(vyr_, dn("cn=b,dc=t")), 0);
  ASSERT_EQ(vyr_delete(vyr_, dn("cn=gone,dc=t")), 0);
  EXPECT_EQ(all(vyr_), dns({"a", "c"}));
  ASSERT_EQ(vyr_transaction_cancel(vyr_), 0);
  EXPECT_EQ(all(vyr_), dns({"a", "b", "gone"}));
  ASSERT_EQ(add_ldif(vyr_, entry("d")), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);  // level 3 again, committed into 2
  ASSERT_EQ(vyr_delete(vyr_, dn("cn=gone,dc=t")), 0);
  ASSERT_EQ(add_ldif(vyr_, entry("e")), 0);
  ASSERT_EQ(vyr_transaction_commit(vyr_), 0);
  ASSERT_EQ(vyr_transaction_commit(vyr_), 0);  // level 2 into 1
  // Another handle sees none of it yet.
  vyr_context* other = open_again(VYR_FLG_RDONLY);
  EXPECT_EQ(all(other), dns({"keep", "gone"}));
  ASSERT_EQ(vyr_transaction_commit(vyr_), 0);
  EXPECT_EQ(all(vyr_), dns({"a", "b", "d", "e"}));
  EXPECT_EQ(all(other), dns({"a", "b", "d", "e"}));
  EXPECT_NE(vyr_transaction_commit(vyr_), 0);
  EXPECT_NE(vyr_transaction_cancel(vyr_), 0);
}

// A level committed into one that is then cancelled goes with it; so does
// everything at the outermost cancel, index included.
TEST_F(Txn, CommittedLevelGoesWithItsCancelledParent) {
  ASSERT_EQ(add_ldif(vyr_, "dn: dc=t\ndc: t\n\n" + entry("x")), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(add_ldif(vyr_, entry(numbered("n", i))), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);
  ASSERT_EQ(vyr_delete(vyr_, dn("cn=x,dc=t")), 0);
  ASSERT_EQ(vyr_delete(vyr_, dn("cn=n3,dc=t")), 0);
  ASSERT_EQ(vyr_transaction_commit(vyr_), 0);
  EXPECT_EQ(all(vyr_).size(), 49u);
  ASSERT_EQ(vyr_transaction_cancel(vyr_), 0);
  EXPECT_EQ(all(vyr_), dns({"x"}));
  ASSERT_EQ(add_ldif(vyr_, entry("y")), 0);
  ASSERT_EQ(vyr_transaction_cancel(vyr_), 0);
  EXPECT_EQ(all(vyr_), dns({"x"}));
  // The children index is whole again: the parent has one child left.
  EXPECT_EQ(vyr_delete(vyr_, dn("dc=t")), VYR_ERR_NOT_ALLOWED_ON_NON_LEAF);
  EXPECT_EQ(vyr_delete(vyr_, dn("cn=x,dc=t")), 0);
  EXPECT_EQ(vyr_delete(vyr_, dn("dc=t")), 0);
}

// A level begun before anything was written goes back to the start of
// the transaction on its cancel, and the transaction goes on from there;
// a level begun after a write undoes only its own changes.
TEST_F(Txn, LevelBegunBeforeAnyWriteCancelsToTheStart) {
  ASSERT_EQ(add_ldif(vyr_, "dn: dc=t\ndc: t\n\n" + entry("x")), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);
  ASSERT_EQ(add_ldif(vyr_, entry("a")), 0);
  ASSERT_EQ(vyr_delete(vyr_, dn("cn=x,dc=t")), 0);
  ASSERT_EQ(vyr_transaction_commit(vyr_), 0);
  ASSERT_EQ(add_ldif(vyr_, entry("b")), 0);
  ASSERT_EQ(vyr_transaction_cancel(vyr_), 0);
  EXPECT_EQ(all(vyr_), dns({"x"}));
  ASSERT_EQ(add_ldif(vyr_, entry("c")), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);
  ASSERT_EQ(add_ldif(vyr_, entry("d")), 0);
  ASSERT_EQ(vyr_delete(vyr_, dn("cn=c,dc=t")), 0);
  ASSERT_EQ(vyr_transaction_cancel(vyr_), 0);
  EXPECT_EQ(all(vyr_), dns({"c", "x"}));
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);
  ASSERT_EQ(add_ldif(vyr_, entry("a")), 0);
  ASSERT_EQ(vyr_transaction_commit(vyr_), 0);
  ASSERT_EQ(vyr_transaction_commit(vyr_), 0);
  vyr_context* other = open_again(VYR_FLG_RDONLY);
  EXPECT_EQ(all(other), dns({"a", "c", "x"}));
  // Each entry has an id of its own: deleting one leaves the others.
  ASSERT_EQ(vyr_delete(vyr_, dn("cn=a,dc=t")), 0);
  EXPECT_EQ(all(other), dns({"c", "x"}));
}

// A failed operation inside a transaction changes nothing and leaves the
// transaction's other work in place.
TEST_F(Txn, FailedOperationLeavesTheTransactionUsable) {
  ASSERT_EQ(add_ldif(vyr_, "dn: dc=t\ndc: t\n"), 0);
  ASSERT_EQ(vyr_transaction_start(vyr_), 0);
  ASSERT_EQ(add_ldif(vyr_, entry("a")), 0);
  EXPECT_EQ(add_ldif(vyr_, entry("a")), VYR_ERR_ENTRY_ALREADY_EXISTS);
  EXPECT_EQ(add_ldif(vyr_, "dn: cn=z,cn=missing,dc=t\ncn: z\n"), VYR_ERR_NO_SUCH_OBJECT);
  EXPECT_EQ(vyr_delete(vyr_, dn("dc=t")), VYR_ERR_NOT_ALLOWED_ON_NON_LEAF);
  ASSERT_EQ(vyr_transaction_commit(vyr_), 0);
  EXPECT_EQ(all(vyr_), dns({"a"}));
}

// Runs fn in a child with its own handle on the database; returns its pid.
template <class Fn>
pid_t child(const std::string& db, Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    void* top = zell_init("child");
    vyr_context* v = vyr_init(top, nullptr);
    if (vyr_connect(v, db.c_str(), 0) != 0) _exit(2);
    fn(v);
    _exit(0);
  }
  return pid;
}

// Waits (bounded) for the child to write a byte to the pipe.
bool wait_ready(int fd) {
  char c;
  return read(fd, &c, 1) == 1;
}

TEST_F(Txn, KilledBeforeTheOuterCommitChangesNothing) {
  ASSERT_EQ(add_ldif(vyr_, "dn: dc=t\ndc: t\n\n" + entry("old")), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = child(db_, [&](vyr_context* v) {
    vyr_transaction_start(v);
    for (int i = 0; i < 300; ++i) add_ldif(v, entry(numbered("new", i)));
    vyr_transaction_start(v);
    vyr_delete(v, vyr_dn_new(v, v, "cn=old,dc=t"));
    vyr_transaction_commit(v);  // the inner level only
    if (write(fds[1], "r", 1) != 1) _exit(3);
    pause();
  });
  ASSERT_GT(pid, 0);
  close(fds[1]);
  ASSERT_TRUE(wait_ready(fds[0]));
  close(fds[0]);
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  vyr_context* v = open_again();
  EXPECT_EQ(all(v), dns({"old"}));
  // The writer's lock went with it.
  EXPECT_EQ(add_ldif(v, entry("after")), 0);
  EXPECT_EQ(all(v), dns({"old", "after"}));
}

// A writer killed at random moments while it commits transactions of ten
// entries each (after its first commit, so that there is something to
// keep): every transaction is there whole or not at all, and the index
// agrees with the entries.
TEST_F(Txn, KilledWhileCommittingLeavesWholeTransactions) {
  ASSERT_EQ(add_ldif(vyr_, "dn: dc=t\ndc: t\n"), 0);
  std::mt19937 rng(5);
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = child(db_, [&](vyr_context* v) {
      for (int t = 0;; ++t) {
        vyr_transaction_start(v);
        for (int i = 0; i < 10; ++i)
          add_ldif(v, entry(numbered(numbered(numbered("r", round) + "t", t) + "i", i)));
        vyr_transaction_commit(v);
        if (t == 0 && write(fds[1], "c", 1) != 1) _exit(3);
      }
    });
    ASSERT_GT(pid, 0);
    close(fds[1]);
    ASSERT_TRUE(wait_ready(fds[0]));
    close(fds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    vyr_context* v = open_again();
    auto got = all(v);
    EXPECT_GE(got.size(), 10u);
    std::map<std::string, int> per_txn;
    for (const auto& d : got) per_txn[d.substr(0, d.find('i'))]++;
    for (const auto& [txn, n] : per_txn) EXPECT_EQ(n, 10) << txn;
    // Every entry found in the index is found by its DN and can go.
    for (const auto& d : got) ASSERT_EQ(vyr_delete(v, vyr_dn_new(v, v, d.c_str())), 0) << d;
    EXPECT_EQ(vyr_delete(v, vyr_dn_new(v, v, "dc=t")), 0);
    ASSERT_EQ(add_ldif(v, "dn: dc=t\ndc: t\n"), 0);
  }
}

}  // namespace
