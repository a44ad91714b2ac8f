// The collectors over small files captured from a real machine
// (tests/testdata/proc); these files also seed the parser fuzzers.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "collector/cpu/cpu_collector.h"
#include "collector/disk/disk_collector.h"
#include "collector/mem/mem_collector.h"
#include "collector/port/port_collector.h"

namespace vantu::collector {
namespace {

const std::filesystem::path kRoot = std::filesystem::path(VANTU_TESTDATA_DIR) / "proc";

TEST(CapturedProcTest, CPU) {
  std::ifstream in(kRoot / "stat", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto sample = ParseStat(text);
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->total, 1674682u);
  EXPECT_EQ(sample->idle, 1570360u);

  CPUCollector c(kRoot);
  auto got = c.Collect();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->usagePercent, 0);
  EXPECT_DOUBLE_EQ(got->load1, 0.52);
  EXPECT_DOUBLE_EQ(got->load5, 0.58);
  EXPECT_DOUBLE_EQ(got->load15, 0.59);
}

TEST(CapturedProcTest, Memory) {
  auto got = MemCollector(kRoot).Collect();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_DOUBLE_EQ(got->totalGB, 15.625);
  EXPECT_DOUBLE_EQ(got->usedGB, 7.8125);
  EXPECT_DOUBLE_EQ(got->cachedGB, 4.39453125);
  EXPECT_DOUBLE_EQ(got->usagePercent, 50);
}

TEST(CapturedProcTest, Disks) {
  std::vector<std::string> asked;
  auto statfs = [&](const std::string& path) -> std::expected<FSBlocks, Error> {
    asked.push_back(path);
    return FSBlocks{1048576, 262144, 4096};
  };
  auto got = DiskCollector(kRoot, statfs).Collect();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::vector<std::string> want = {"/", "/boot/efi", "/mnt/my disk", "/var/lib/docker"};
  EXPECT_EQ(asked, want);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].device, "/dev/nvme0n1p2");
  EXPECT_EQ((*got)[2].mount, "/mnt/my disk");
  EXPECT_EQ((*got)[2].device, "/dev/sda1");
}

TEST(CapturedProcTest, Ports) {
  // No process directories in the capture: every owner is unknown.
  auto got = PortCollector(kRoot).Collect();
  std::vector<std::pair<int64_t, std::string>> rows;
  for (const auto& p : got) {
    EXPECT_EQ(p.pid, 0);
    EXPECT_EQ(p.process, "");
    rows.emplace_back(p.port, p.protocol);
  }
  const std::vector<std::pair<int64_t, std::string>> want = {
      {22, "tcp"}, {8080, "tcp"}, {53, "tcp"}, {22, "tcp6"}, {631, "tcp6"}};
  EXPECT_EQ(rows, want);
}

}  // namespace
}  // namespace vantu::collector
