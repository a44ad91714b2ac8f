// vantu-collect run as a program over fixture /proc trees: what it prints,
// on which stream, and its exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace vantu {
namespace {

using ::testing::MatchesRegex;

testsupport::RunResult collect(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VANTU_COLLECT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunBinary(argv);
}

// A CPU sample and an empty TCP table, no meminfo and no mounts.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_.WriteFile("stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
    proc_.WriteFile("loadavg", "0.52 0.58 0.59 1/100 42\n");
    proc_.WriteFile("net/tcp", "  sl  local_address rem_address   st\n");
  }
  std::string root() const { return proc_.path().string(); }

  testsupport::TempDir proc_;
};

// The whole report as the agent sends it, each failed section's log line on
// standard error in section order, and status 1.
TEST_F(CollectTest, WholeReportWithFailedSections) {
  auto r = collect({"-proc", root(), "-window", "0"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "内存采集异常: 读取内存信息失败: open " + root() +
                       "/meminfo: no such file or directory\n"
                       "磁盘采集异常: 获取挂载点失败: open " +
                       root() + "/mounts: no such file or directory\n");
  EXPECT_THAT(
      r.out,
      MatchesRegex(
          R"(\{"hostname":"[^"]+","timestamp":"[0-9T:Z-]{20}",)"
          R"("cpu":\{"usage_percent":0,"core_count":[1-9][0-9]*,"load1":0.52,"load5":0.58,"load15":0.59\},)"
          R"("memory":\{"total_gb":0,"used_gb":0,"cached_gb":0,"usage_percent":0\},)"
          R"("disks":null,"ports":\[\]\})"
          "\n"));
}

// One section alone: only its collector runs (the others would fail here).
TEST_F(CollectTest, OneSectionAlone) {
  struct Case {
    std::string section;
    std::string out;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"ports", "[]\n", 0, ""},
      {"disk", "null\n", 1,
       "磁盘采集异常: 获取挂载点失败: open " + root() + "/mounts: no such file or directory\n"},
      {"mem",
       R"({"total_gb":0,"used_gb":0,"cached_gb":0,"usage_percent":0})"
       "\n",
       1,
       "内存采集异常: 读取内存信息失败: open " + root() + "/meminfo: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    auto r = collect({"-proc", root(), "-section", c.section});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  auto cpu = collect({"-proc", root(), "-section", "cpu", "-window-ms", "0"});
  EXPECT_EQ(cpu.exitCode, 0);
  EXPECT_THAT(cpu.out, MatchesRegex(R"(\{"usage_percent":0,"core_count":[1-9][0-9]*,)"
                                    R"("load1":0.52,"load5":0.58,"load15":0.59\})"
                                    "\n"));
  EXPECT_EQ(cpu.err, "");
}

// An unknown section or window is refused with status 2 before anything is
// collected, naming what is accepted.
TEST_F(CollectTest, BadOptionsAreRefused) {
  auto section = collect({"-proc", root(), "-section", "gpu"});
  EXPECT_EQ(section.exitCode, 2);
  EXPECT_EQ(section.err, "-section: want cpu, mem, disk or ports, got gpu\n");
  EXPECT_EQ(section.out, "");
  auto window = collect({"-proc", root(), "-window", "soon"});
  EXPECT_EQ(window.exitCode, 2);
  EXPECT_EQ(window.err, "-window: invalid duration soon\n");
  auto help = collect({"-h"});
  EXPECT_THAT(help.err, ::testing::HasSubstr("print only this section: cpu, mem, disk or ports"));
}

}  // namespace
}  // namespace vantu
