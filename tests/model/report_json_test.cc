#include "model/report_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vantu::model {
namespace {

Report baseReport() {
  Report r;
  r.hostname = "web-01";
  r.timestamp = "2024-05-01T08:30:00Z";
  return r;
}

std::string mustJSON(const Report& r) {
  auto text = ToJSON(r);
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

TEST(ReportJSONTest, FullReport) {
  Report r = baseReport();
  r.cpu = {.usagePercent = 12.5, .coreCount = 4, .load1 = 0.52, .load5 = 0.58, .load15 = 0.59};
  r.memory = {.totalGB = 7.6, .usedGB = 2.1, .cachedGB = 3.4, .usagePercent = 27.63};
  r.disks = std::vector<DiskStat>{{.mount = "/",
                                   .device = "/dev/sda1",
                                   .totalGB = 48.9,
                                   .usedGB = 12.2,
                                   .usagePercent = 24.95}};
  r.ports = std::vector<PortStat>{{.port = 22, .protocol = "tcp", .process = "sshd", .pid = 812}};
  EXPECT_EQ(
      mustJSON(r),
      R"({"hostname":"web-01","timestamp":"2024-05-01T08:30:00Z",)"
      R"("cpu":{"usage_percent":12.5,"core_count":4,"load1":0.52,"load5":0.58,"load15":0.59},)"
      R"("memory":{"total_gb":7.6,"used_gb":2.1,"cached_gb":3.4,"usage_percent":27.63},)"
      R"("disks":[{"mount":"/","device":"/dev/sda1","total_gb":48.9,"used_gb":12.2,"usage_percent":24.95}],)"
      R"("ports":[{"port":22,"protocol":"tcp","process":"sshd","pid":812}]})");
}

TEST(ReportJSONTest, EmptySectionsAndAbsentLists) {
  EXPECT_EQ(mustJSON(baseReport()),
            R"({"hostname":"web-01","timestamp":"2024-05-01T08:30:00Z",)"
            R"("cpu":{"usage_percent":0,"core_count":0,"load1":0,"load5":0,"load15":0},)"
            R"("memory":{"total_gb":0,"used_gb":0,"cached_gb":0,"usage_percent":0},)"
            R"("disks":null,"ports":null})");
}

TEST(ReportJSONTest, EmptyListsAreArraysAndAbsentOnesNull) {
  Report r = baseReport();
  r.ports = std::vector<PortStat>{};
  std::string text = mustJSON(r);
  EXPECT_NE(text.find(R"("disks":null,"ports":[]})"), std::string::npos) << text;

  r.disks = std::vector<DiskStat>{};
  r.ports.reset();
  text = mustJSON(r);
  EXPECT_NE(text.find(R"("disks":[],"ports":null})"), std::string::npos) << text;
}

TEST(ReportJSONTest, SeveralEntriesEscapingAndNumbers) {
  Report r = baseReport();
  r.hostname = "web \"01\"\n\xff";
  r.memory.totalGB = 1e-7;
  r.memory.usagePercent = 100;
  r.disks = std::vector<DiskStat>{
      {.mount = "/mnt/my \"disk\"",
       .device = "a<b>",
       .totalGB = 1e21,
       .usedGB = 0.5,
       .usagePercent = 50},
      {.mount = "/", .device = "overlay", .totalGB = 2, .usedGB = 1, .usagePercent = 50},
  };
  r.ports = std::vector<PortStat>{
      {.port = 80, .protocol = "tcp6", .process = "a&b", .pid = 1},
      {.port = 8080, .protocol = "tcp", .process = "", .pid = 0},
  };
  EXPECT_EQ(
      mustJSON(r),
      R"({"hostname":"web \"01\"\n\ufffd","timestamp":"2024-05-01T08:30:00Z",)"
      R"("cpu":{"usage_percent":0,"core_count":0,"load1":0,"load5":0,"load15":0},)"
      R"("memory":{"total_gb":1e-7,"used_gb":0,"cached_gb":0,"usage_percent":100},)"
      R"("disks":[{"mount":"/mnt/my \"disk\"","device":"a\u003cb\u003e","total_gb":1e+21,"used_gb":0.5,"usage_percent":50},)"
      R"({"mount":"/","device":"overlay","total_gb":2,"used_gb":1,"usage_percent":50}],)"
      R"("ports":[{"port":80,"protocol":"tcp6","process":"a\u0026b","pid":1},)"
      R"({"port":8080,"protocol":"tcp","process":"","pid":0}]})");
}

// Each section writer writes the bytes that ToJSON puts under the section's
// key; vantu-collect prints one section alone with them.
TEST(ReportJSONTest, SectionWritersWriteWhatTheReportHolds) {
  Report r = baseReport();
  r.cpu = {.usagePercent = 12.5, .coreCount = 4, .load1 = 0.52, .load5 = 0.58, .load15 = 0.59};
  r.memory = {.totalGB = 7.6, .usedGB = 2.1, .cachedGB = 3.4, .usagePercent = 27.63};
  r.ports = std::vector<PortStat>{{.port = 53, .protocol = "tcp6", .process = "a&b", .pid = 7}};
  auto section = [](auto write) {
    json::Writer w;
    write(w);
    auto text = w.Finish();
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  };
  std::string cpu = section([&](json::Writer& w) { WriteCPU(w, r.cpu); });
  std::string mem = section([&](json::Writer& w) { WriteMemory(w, r.memory); });
  std::string disks = section([&](json::Writer& w) { WriteDisks(w, r.disks); });
  std::string ports = section([&](json::Writer& w) { WritePorts(w, r.ports); });
  EXPECT_EQ(disks, "null");
  EXPECT_EQ(ports, R"([{"port":53,"protocol":"tcp6","process":"a\u0026b","pid":7}])");
  EXPECT_EQ(mustJSON(r), R"({"hostname":"web-01","timestamp":"2024-05-01T08:30:00Z","cpu":)" + cpu +
                             R"(,"memory":)" + mem + R"(,"disks":)" + disks + R"(,"ports":)" +
                             ports + "}");
}

TEST(ReportJSONTest, NonFiniteNumberIsAnError) {
  Report r = baseReport();
  r.cpu.load5 = std::numeric_limits<double>::quiet_NaN();
  auto text = ToJSON(r);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(text.error().Message(), "not a JSON number: NaN");
}

}  // namespace
}  // namespace vantu::model
