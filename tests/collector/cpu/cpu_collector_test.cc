#include "collector/cpu/cpu_collector.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <string>

#include "support/temp_dir.h"

namespace vantu::collector {
namespace {

TEST(StatParseTest, SumsTheAggregateLine) {
  struct Row {
    const char* name;
    std::string text;
    uint64_t total;
    uint64_t idle;
  };
  const Row rows[] = {
      {"ten columns", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4 5\n", 1000, 800},
      {"after per-CPU lines", "cpu0 1 1 1 1 1\ncpu1 2 2 2 2 2\ncpu  1 2 3 4 5 6\nintr 9\n", 21, 9},
      {"exactly four counters, no iowait", "cpu 1 2 3 4\n", 10, 4},
      {"non-numeric column counts for nothing", "cpu 10 x 10 50 7\n", 77, 57},
      {"overflowing column skipped", "cpu 1 18446744073709551616 1 5 1\n", 8, 6},
      {"negative column skipped", "cpu 1 -2 1 5 1\n", 8, 6},
      {"counters wrap", "cpu 18446744073709551615 2 0 0 0\n", 1, 0},
      {"CRLF line", "cpu 1 1 1 1 1\r\n", 5, 2},
      {"first aggregate line wins", "cpu 1 1 1 1 1\ncpu 9 9 9 9 9\n", 5, 2},
      {"tabs separate", "cpu \t1\t1 1 1 1", 5, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseStat(row.text);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->total, row.total);
    EXPECT_EQ(got->idle, row.idle);
  }
}

TEST(StatParseTest, Errors) {
  struct Row {
    const char* name;
    std::string text;
    const char* err;
  };
  const Row rows[] = {
      {"three numbers", "cpu 1 2 3\n", "/proc/stat 数据格式异常"},
      {"label only", "cpu \n", "/proc/stat 数据格式异常"},
      {"per-CPU lines only", "cpu0 1 2 3 4 5\ncpu1 1 2 3 4 5\n", "/proc/stat 中未找到聚合 CPU 行"},
      {"no space after cpu", "cpu\t1 2 3 4 5\n", "/proc/stat 中未找到聚合 CPU 行"},
      {"empty", "", "/proc/stat 中未找到聚合 CPU 行"},
      {"binary",
       std::string("\0\xff\x01"
                   "cpu",
                   6),
       "/proc/stat 中未找到聚合 CPU 行"},
      {"over-long line first", std::string(70000, 'a') + "\ncpu 1 1 1 1 1\n",
       "line longer than 65535 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseStat(row.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), row.err);
  }
  // A long line after the aggregate line is never read.
  EXPECT_TRUE(ParseStat("cpu 1 1 1 1 1\n" + std::string(70000, 'a')).has_value());
}

TEST(LoadAvgParseTest, ThreeNumbersFromTheStart) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
    double l1, l5, l15;
  };
  const Row rows[] = {
      {"kernel line", "0.52 0.58 0.59 1/389 12345\n", true, 0.52, 0.58, 0.59},
      {"no newline", "1 2 3", true, 1, 2, 3},
      {"leading and repeated spaces", "  1.5   2.5\t3.5\n", true, 1.5, 2.5, 3.5},
      {"exponent and sign", "1e1 +2.5 -3\n", true, 10, 2.5, -3},
      {"two numbers", "0.1 0.2\n", false, 0, 0, 0},
      {"newline between", "0.1\n0.2 0.3\n", false, 0, 0, 0},
      {"no space between", "1.02.03.0", false, 0, 0, 0},
      {"word", "abc 1 2\n", false, 0, 0, 0},
      {"empty", "", false, 0, 0, 0},
      {"overflow", "1e999 1 1", false, 0, 0, 0},
      {"NaN", "nan 1 1", false, 0, 0, 0},
      {"infinity", "1 -Inf 1", false, 0, 0, 0},
      {"junk after third ignored", "1 2 3xyz", true, 1, 2, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseLoadAvg(row.text);
    ASSERT_EQ(got.has_value(), row.ok);
    if (!row.ok) continue;
    EXPECT_DOUBLE_EQ(got->load1, row.l1);
    EXPECT_DOUBLE_EQ(got->load5, row.l5);
    EXPECT_DOUBLE_EQ(got->load15, row.l15);
  }
}

class CPUCollectorTest : public ::testing::Test {
 protected:
  void writeStat(const std::string& counters) {
    dir.WriteFile("stat", "cpu  " + counters + "\ncpu0 1 1 1 1 1\n");
  }
  testsupport::TempDir dir;
};

TEST_F(CPUCollectorTest, UsageIsTheBusyShareOfTheDelta) {
  dir.WriteFile("loadavg", "0.52 0.58 0.59 1/389 12345\n");
  CPUCollector c(dir.path());
  writeStat("100 0 100 700 100 0 0 0 0 0");
  auto first = c.Collect();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->usagePercent, 0);
  EXPECT_EQ(first->coreCount, LogicalCPUCount());
  EXPECT_DOUBLE_EQ(first->load1, 0.52);
  EXPECT_DOUBLE_EQ(first->load5, 0.58);
  EXPECT_DOUBLE_EQ(first->load15, 0.59);

  writeStat("150 0 150 750 150 0 0 0 0 0");
  auto second = c.Collect();
  ASSERT_TRUE(second.has_value());
  EXPECT_DOUBLE_EQ(second->usagePercent, 50);

  auto same = c.Collect();  // identical counters
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->usagePercent, 0);
}

TEST_F(CPUCollectorTest, FailedCallKeepsThePreviousSample) {
  CPUCollector c(dir.path());
  writeStat("100 0 100 700 100 0 0 0 0 0");
  ASSERT_TRUE(c.Collect().has_value());

  dir.WriteFile("stat", "cpu 1 2 3\n");
  auto failed = c.Collect();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "读取 CPU 采样失败: /proc/stat 数据格式异常");

  writeStat("150 0 150 750 150 0 0 0 0 0");
  auto third = c.Collect();
  ASSERT_TRUE(third.has_value());
  EXPECT_DOUBLE_EQ(third->usagePercent, 50);  // compared with the first call
}

TEST_F(CPUCollectorTest, CountersGoingBackWrap) {
  CPUCollector c(dir.path());
  writeStat("100 0 0 100 0");
  ASSERT_TRUE(c.Collect().has_value());
  // total drops by 50 while idle rises by 10: both deltas wrap; the result is
  // whatever the wrapped values give, and never below 0.
  writeStat("40 0 0 110 0");
  auto got = c.Collect();
  ASSERT_TRUE(got.has_value());
  EXPECT_GE(got->usagePercent, 0);
  EXPECT_DOUBLE_EQ(got->usagePercent, 100.0 * static_cast<double>(uint64_t(-50) - 10) /
                                          static_cast<double>(uint64_t(-50)));
}

TEST_F(CPUCollectorTest, Errors) {
  CPUCollector c(dir.path());
  auto missing = c.Collect();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "读取 CPU 采样失败: open " + (dir.path() / "stat").string() +
                                           ": no such file or directory");

  dir.WriteFile("stat", "cpu0 1 2 3 4 5\n");
  auto noAggregate = c.Collect();
  ASSERT_FALSE(noAggregate.has_value());
  EXPECT_EQ(noAggregate.error().Message(), "读取 CPU 采样失败: /proc/stat 中未找到聚合 CPU 行");

  dir.WriteFile("stat", std::string(65536, 'x') + "\ncpu 1 1 1 1 1\n");
  auto tooLong = c.Collect();
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Message(), "读取 CPU 采样失败: line longer than 65535 bytes");
}

TEST_F(CPUCollectorTest, BadLoadAvgIsSilent) {
  writeStat("1 1 1 1 1");
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    if (present) dir.WriteFile("loadavg", "0.5 junk 1\n");
    CPUCollector c(dir.path());
    auto got = c.Collect();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->load1, 0);
    EXPECT_EQ(got->load5, 0);
    EXPECT_EQ(got->load15, 0);
    EXPECT_GE(got->coreCount, 1);
  }
}

TEST(CPUCollectorLiveTest, PlausibleOnThisHost) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  CPUCollector c;  // the host's /proc
  auto first = c.Collect();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->coreCount, CPU_COUNT(&set));
  EXPECT_EQ(first->usagePercent, 0);
  EXPECT_GE(first->load1, 0);
  EXPECT_GE(first->load15, 0);
  volatile double spin = 0;
  for (int i = 0; i < 2000000; ++i) spin = spin + std::sqrt(static_cast<double>(i));
  auto second = c.Collect();
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(second->usagePercent, 0);
  EXPECT_LE(second->usagePercent, 100);
}

}  // namespace
}  // namespace vantu::collector
