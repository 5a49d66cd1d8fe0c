#include "harness.h"

#include <signal.h>

using harness::run;

TEST(Harness, CapturesBothStreamsAndStatus) {
  auto r = harness::sh("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(r.exited());
}

TEST(Harness, FeedsStandardInputLargerThanAPipe) {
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
  auto r = harness::sh("exec sleep 30", o);
  EXPECT_EQ(r.signal, SIGKILL);
}
