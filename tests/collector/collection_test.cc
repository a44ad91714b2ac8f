#include "collector/collection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/cpu/cpu_collector.h"
#include "collector/port/port_collector.h"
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
  Sections sections = MakeSections({.procRoot = proc.path()});

  auto got = CollectReport("web-01", "2024-05-01T08:30:00Z", sections);

  EXPECT_EQ(got.report.hostname, "web-01");
  EXPECT_EQ(got.report.timestamp, "2024-05-01T08:30:00Z");
  EXPECT_EQ(got.report.cpu.load1, 0.52);
  EXPECT_EQ(got.report.memory.totalGB, 0);
  EXPECT_FALSE(got.report.disks.has_value());
  ASSERT_TRUE(got.report.ports.has_value());
  EXPECT_TRUE(got.report.ports->empty());
  std::string root = proc.path().string();
  ASSERT_EQ(got.failures.size(), 2u);
  EXPECT_EQ(got.failures[0].line,
            "内存采集异常: 读取内存信息失败: open " + root + "/meminfo: no such file or directory");
  EXPECT_EQ(got.failures[0].error.Code(), ErrorCode::kNotFound);
  EXPECT_EQ(got.failures[1].line,
            "磁盘采集异常: 获取挂载点失败: open " + root + "/mounts: no such file or directory");
}

// A section left out of the list is not asked: its part stays empty (a list
// absent) and nothing fails, even where it would have.
TEST(CollectReportTest, LeftOutSectionsAreNotAsked) {
  testsupport::TempDir proc;  // nothing there: every collector would fail
  Sections sections;
  sections.push_back(std::make_unique<PortSection>(PortCollector(proc.path())));

  auto got = CollectReport("h", "t", sections);

  EXPECT_TRUE(got.failures.empty());
  EXPECT_EQ(got.report.cpu.coreCount, 0);
  EXPECT_FALSE(got.report.disks.has_value());
  ASSERT_TRUE(got.report.ports.has_value());
}

// A section of the list's own making that fails twice and then writes
// nothing: the sections before and after it are still asked in order, its
// failures come back in place between theirs, and the report is the one the
// other sections filled.
class FailingSection final : public Section {
 public:
  explicit FailingSection(std::vector<std::string>* asked) : asked_(asked) {}
  std::string_view Name() const override { return "failing"; }
  void Collect(const Context&, model::Report&, std::vector<SectionFailure>& failures) override {
    asked_->push_back("failing");
    failures.push_back(Failure("甲采集异常: ", Error(ErrorCode::kUnavailable, "first")));
    failures.push_back(Failure("甲采集异常: ", Error(ErrorCode::kInvalidData, "second")));
  }
  void WriteJSON(json::Writer& w, const model::Report&) const override { w.Null(); }

 private:
  std::vector<std::string>* asked_;
};

TEST(CollectReportTest, AFailingSectionOfTheListStopsNoOther) {
  testsupport::TempDir proc;
  proc.WriteFile("loadavg", "0.52 0.58 0.59 1/100 42\n");  // no stat: the CPU fails too
  proc.WriteFile("net/tcp", "  sl  local_address rem_address   st\n");
  std::vector<std::string> asked;
  Sections sections;
  sections.push_back(std::make_unique<CPUSection>(proc.path()));
  sections.push_back(std::make_unique<FailingSection>(&asked));
  sections.push_back(std::make_unique<PortSection>(PortCollector(proc.path())));

  auto got = CollectReport("h", "t", sections);

  EXPECT_EQ(asked, std::vector<std::string>{"failing"});
  std::vector<std::string> lines;
  for (const auto& f : got.failures) lines.push_back(f.line);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"CPU 采集异常: 读取 CPU 采样失败: open " +
                                          proc.path().string() + "/stat: no such file or directory",
                                      "甲采集异常: first", "甲采集异常: second"}));
  EXPECT_EQ(got.failures[2].error.Code(), ErrorCode::kInvalidData);
  EXPECT_EQ(got.report.cpu.load1, 0);         // a failed CPU section stays zero, loads too
  ASSERT_TRUE(got.report.ports.has_value());  // asked after the failures
  EXPECT_TRUE(got.report.ports->empty());
}

}  // namespace
}  // namespace vantu::collector
