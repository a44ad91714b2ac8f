#include "collector/mem/mem_collector.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace vantu::collector {
namespace {

TEST(MemInfoParseTest, KeysAndValues) {
  auto table = ParseMemInfoText(
      "MemTotal:       16777216 kB\n"
      "  Spaced Key :  7 kB\n"
      "NoColonLine 5\n"
      "Empty:\n"
      "Word:   abc kB\n"
      "Huge:   18446744073709551616 kB\n"
      "Neg:    -1 kB\n"
      "HugePages_Total:       4\n"
      "Dup: 1 kB\r\n"
      "Dup: 2 kB\n"
      "a:b: 9\n"
      "Last: 3");
  ASSERT_TRUE(table.has_value());
  const MemTable want = {
      {"MemTotal", 16777216}, {"Spaced Key", 7}, {"HugePages_Total", 4}, {"Dup", 2}, {"Last", 3}};
  EXPECT_EQ(*table, want);
}

TEST(MemInfoParseTest, OverLongLineFails) {
  auto table = ParseMemInfoText("MemTotal: 1 kB\n" + std::string(65536, 'x') + "\n");
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().Message(), "line longer than 65535 bytes");
}

TEST(MemoryStatTest, Arithmetic) {
  struct Row {
    const char* name;
    MemTable table;
    double total, used, cached, percent;
  };
  const Row rows[] = {
      {"available given",
       {{"MemTotal", 16777216}, {"MemAvailable", 4194304}, {"Buffers", 524288}, {"Cached", 524288}},
       16,
       12,
       1,
       75},
      {"no MemAvailable",
       {{"MemTotal", 4194304}, {"MemFree", 1048576}, {"Buffers", 524288}, {"Cached", 524288}},
       4,
       2,
       1,
       50},
      {"MemAvailable 0",
       {{"MemTotal", 4194304}, {"MemAvailable", 0}, {"MemFree", 2097152}},
       4,
       2,
       0,
       50},
      {"available above total", {{"MemTotal", 1048576}, {"MemAvailable", 2097152}}, 1, 0, 0, 0},
      {"no MemTotal", {{"MemAvailable", 1048576}, {"Cached", 1048576}}, 0, 0, 1, 0},
      {"empty", {}, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model::MemoryStat got = MemoryStatFromTable(row.table);
    EXPECT_DOUBLE_EQ(got.totalGB, row.total);
    EXPECT_DOUBLE_EQ(got.usedGB, row.used);
    EXPECT_DOUBLE_EQ(got.cachedGB, row.cached);
    EXPECT_DOUBLE_EQ(got.usagePercent, row.percent);
  }
}

TEST(MemoryStatTest, FallbackSumWrapsInSixtyFourBits) {
  // MemFree + Buffers wraps to 0, so the whole total counts as used.
  model::MemoryStat got = MemoryStatFromTable(
      {{"MemTotal", 1048576}, {"MemFree", UINT64_MAX}, {"Buffers", 1}, {"Cached", 0}});
  EXPECT_DOUBLE_EQ(got.usedGB, 1);
  EXPECT_DOUBLE_EQ(got.usagePercent, 100);
}

TEST(MemCollectorTest, ReadsMemInfoUnderTheRoot) {
  testsupport::TempDir dir;
  dir.WriteFile("meminfo",
                "MemTotal:       16777216 kB\nMemFree:  1000 kB\nMemAvailable:    4194304 kB\n"
                "Buffers: 0 kB\nCached: 0 kB\n");
  auto got = MemCollector(dir.path()).Collect();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_DOUBLE_EQ(got->totalGB, 16);
  EXPECT_DOUBLE_EQ(got->usedGB, 12);
  EXPECT_DOUBLE_EQ(got->usagePercent, 75);
}

TEST(MemCollectorTest, Errors) {
  testsupport::TempDir dir;
  MemCollector c(dir.path());
  auto missing = c.Collect();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "读取内存信息失败: open " +
                                           (dir.path() / "meminfo").string() +
                                           ": no such file or directory");
  EXPECT_EQ(missing.error().Code(), ErrorCode::kNotFound);

  dir.WriteFile("meminfo", "MemTotal: 1 kB\n" + std::string(70000, '9') + "\n");
  auto tooLong = c.Collect();
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Message(), "读取内存信息失败: line longer than 65535 bytes");

  dir.MakeDir("dir/meminfo");
  auto unreadable = MemCollector(dir.path() / "dir").Collect();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(
      unreadable.error().Message(),
      "读取内存信息失败: read " + (dir.path() / "dir" / "meminfo").string() + ": is a directory");
}

TEST(MemCollectorLiveTest, PlausibleOnThisHost) {
  auto got = MemCollector().Collect();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_GT(got->totalGB, 0);
  EXPECT_GE(got->usedGB, 0);
  EXPECT_LE(got->usedGB, got->totalGB);
  EXPECT_GE(got->cachedGB, 0);
  EXPECT_GE(got->usagePercent, 0);
  EXPECT_LE(got->usagePercent, 100);
}

}  // namespace
}  // namespace vantu::collector
