#include "collector/collection.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace vantu::collector {
namespace {

// A /proc with a CPU sample and an empty TCP table but no meminfo or mounts:
// the two failed sections come back in order with their lines and leave
// their sections as a new report has them; the others are filled.
TEST(CollectReportTest, FailedSectionsComeBackInOrderAndStayEmpty) {
  testsupport::TempDir proc;
  proc.WriteFile("stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  proc.WriteFile("loadavg", "0.52 0.58 0.59 1/100 42\n");
  proc.WriteFile("net/tcp", "  sl  local_address rem_address   st\n");
  CPUCollector cpu(proc.path());
  MemCollector mem(proc.path());
  DiskCollector disk(proc.path());
  PortCollector port(proc.path());

  auto got = CollectReport("web-01", "2024-05-01T08:30:00Z", {&cpu, &mem, &disk, &port});

  EXPECT_EQ(got.report.Hostname, "web-01");
  EXPECT_EQ(got.report.Timestamp, "2024-05-01T08:30:00Z");
  EXPECT_EQ(got.report.CPU.Load1, 0.52);
  EXPECT_EQ(got.report.Memory.TotalGB, 0);
  EXPECT_FALSE(got.report.Disks.has_value());
  ASSERT_TRUE(got.report.Ports.has_value());
  EXPECT_TRUE(got.report.Ports->empty());
  std::string root = proc.path().string();
  ASSERT_EQ(got.failures.size(), 2u);
  EXPECT_EQ(got.failures[0].line,
            "内存采集异常: 读取内存信息失败: open " + root + "/meminfo: no such file or directory");
  EXPECT_EQ(got.failures[0].error.Code(), ErrorCode::kNotFound);
  EXPECT_EQ(got.failures[1].line,
            "磁盘采集异常: 获取挂载点失败: open " + root + "/mounts: no such file or directory");
}

// A collector left out is not asked: its section stays empty (a list
// absent) and nothing fails, even where it would have.
TEST(CollectReportTest, LeftOutCollectorsAreNotAsked) {
  testsupport::TempDir proc;  // nothing there: every collector would fail
  PortCollector port(proc.path());

  auto got = CollectReport("h", "t", {.port = &port});

  EXPECT_TRUE(got.failures.empty());
  EXPECT_EQ(got.report.CPU.CoreCount, 0);
  EXPECT_FALSE(got.report.Disks.has_value());
  ASSERT_TRUE(got.report.Ports.has_value());
}

}  // namespace
}  // namespace vantu::collector
