// Tests of the child-process runner the end-to-end tests stand on.
#include "support/run_binary.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace vantu::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(RunBinaryTest, CapturesBothStreamsAndExitStatus) {
  RunResult r = RunBinary({"sh", "-c", "echo out; echo err >&2; printf tail; exit 7"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "out\ntail");
  EXPECT_EQ(r.err, "err\n");
}

TEST(RunBinaryTest, EnvironmentEntriesAreAddedAndRemoved) {
  RunResult r =
      RunBinary({"sh", "-c", "echo \"$A-${HOME:-none}\""}, 30s, RunOptions{.env = {"A=1", "HOME"}});
  EXPECT_EQ(r.out, "1-none\n");
}

TEST(RunningBinaryTest, ReadLinesThenSignal) {
  RunningBinary child({"sh", "-c",
                       "trap 'echo bye; exit 3' TERM; echo one; echo ready; "
                       "while :; do sleep 0.05; done"});
  EXPECT_EQ(child.ReadLine(20s), "one");
  EXPECT_EQ(child.WaitForLine("read", 20s), "ready");
  // Nothing more comes while the child waits.
  EXPECT_EQ(child.ReadLine(50ms), std::nullopt);
  child.Signal(SIGTERM);
  RunResult r = child.Wait(20s);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "one\nready\nbye\n");
}

TEST(RunningBinaryTest, WaitKillsAfterTimeout) {
  RunningBinary child({"sh", "-c", "echo started; exec sleep 60"});
  EXPECT_EQ(child.ReadLine(20s), "started");
  RunResult r = child.Wait(100ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(RunningBinaryTest, SignalDeathIsReported) {
  RunningBinary child({"sh", "-c", "echo up; exec sleep 60"});
  ASSERT_EQ(child.ReadLine(20s), "up");
  child.Signal(SIGINT);
  RunResult r = child.Wait(20s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(child.ReadLine(10ms), std::nullopt);  // end of output
}

}  // namespace
}  // namespace vantu::testsupport
