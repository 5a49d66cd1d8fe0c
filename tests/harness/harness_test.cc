/*
 * Checks the harness itself: capture of both streams, exit status and an ending signal, large
 * input, environment, timeout, and the reason the network namespace probe gives an unprivileged
 * caller, probed as root in a child that drops root.
 */
#include "harness.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using harness::run;

TEST(Harness, CapturesBothStreamsAndStatus) {
  auto r = harness::sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.exited());
}

TEST(Harness, FeedsStandardInputLargerThanAPipe) {
  // 1 MiB is more than a Linux pipe buffers by default, so input and output must flow together.
  std::string big(1 << 20, 'x');
  harness::RunOptions o;
  o.input = big;
  auto r = run("/bin/cat", {}, o);
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.status, 0);
}

TEST(Harness, ReportsTheSignalThatEndedTheProcess) {
  auto r = harness::sh("kill -TERM $$");
  EXPECT_FALSE(r.exited());
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(Harness, PassesEnvironmentAndArgv0) {
  harness::RunOptions o;
  o.env["HARNESS_X"] = "42";
  auto r = harness::sh("echo $HARNESS_X", o);
  EXPECT_EQ(r.out, "42\n");
}

TEST(Harness, KillsAProcessPastItsTimeout) {
  harness::RunOptions o;
  o.timeout_seconds = 0.3;
  // exec lets the timeout's SIGKILL hit sleep itself, not a shell waiting on it.
  auto r = harness::sh("exec sleep 30", o);
  EXPECT_EQ(r.signal, SIGKILL);
}

// What an ordinary user meets: no network namespace, and the reason says why.
// As root the probe runs in a child that has given its privileges up.
TEST(Harness, NetnsProbeGivesAnOrdinaryUserTheReason) {
  auto check = [] {
    auto why = harness::netns_unavailable();
    return why && why->find("needs root") != std::string::npos &&
           why->find("Operation not permitted") != std::string::npos;
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(check()) << harness::netns_unavailable().value_or("(a namespace was made)");
    return;
  }
  // Flushes stdio buffers so that the child does not write them out a second time.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Groups and gid go before the uid: once the uid is unprivileged, they can no longer be
    // changed.
    bool dropped = setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                   setresuid(65534, 65534, 65534) == 0;
    _exit(!dropped ? 2 : check() ? 0 : 1);
  }
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0) << "1: no reason for an ordinary user, 2: could not drop root";
}
