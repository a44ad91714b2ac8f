// The /metrics exposition: its samples, names and units, label escaping,
// counters, and what Prometheus's own promtool says of it.
#include "metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "in_process_server.h"
#include "process_metrics.h"
#include "report_fixture.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace vantu::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vantu::testsupport::FullReport;
using vantu::testsupport::InProcessServer;
using vantu::testsupport::TempStore;
using namespace std::chrono_literals;

model::Report webReport() {
  model::Report r;
  r.hostname = "web-01";
  r.timestamp = "2024-05-01T08:30:00Z";
  r.cpu = {12.5, 4, 0.52, 0.58, 0.59};
  r.memory = {7.5, 2.25, 3.5, 30};
  r.disks = std::vector<model::DiskStat>{{"/", "/dev/sda1", 48.5, 12.25, 25.26}};
  r.ports = std::vector<model::PortStat>{{22, "tcp", "sshd", 812}, {8080, "tcp6", "", 0}};
  return r;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Metrics, LatestReportInBaseUnitsWithAHostLabel) {
  TempStore store;
  auto received = Clock::now();
  model::Report old = webReport();
  old.memory.totalGB = 1;
  ASSERT_TRUE(store.AddReport(old, received - 10s));
  ASSERT_TRUE(store.AddReport(webReport(), received));
  std::string text = RenderMetrics({*store.Hosts(), *store.TaskCounts(), received + 2500ms});

  for (const char* sample : {
           R"(vantu_cpu_usage_ratio{host="web-01"} 0.125)",
           R"(vantu_cpu_cores{host="web-01"} 4)",
           R"(vantu_load1{host="web-01"} 0.52)",
           R"(vantu_load5{host="web-01"} 0.58)",
           R"(vantu_load15{host="web-01"} 0.59)",
           R"(vantu_memory_total_bytes{host="web-01"} 8053063680)",
           R"(vantu_memory_used_bytes{host="web-01"} 2415919104)",
           R"(vantu_memory_cached_bytes{host="web-01"} 3758096384)",
           R"(vantu_disk_size_bytes{host="web-01",mount="/",device="/dev/sda1"} 52076478464)",
           R"(vantu_disk_used_bytes{host="web-01",mount="/",device="/dev/sda1"} 13153337344)",
           R"(vantu_listening_port{host="web-01",port="22",protocol="tcp",process="sshd"} 1)",
           R"(vantu_listening_port{host="web-01",port="8080",protocol="tcp6",process=""} 1)",
           R"(vantu_report_age_seconds{host="web-01"} 2.5)",
           R"(vantu_reports_received_total{host="web-01"} 2)",
       }) {
    EXPECT_THAT(lines(text), ::testing::Contains(sample));
  }
  EXPECT_THAT(text, HasSubstr("# TYPE vantu_reports_received_total counter\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE vantu_memory_total_bytes gauge\n"));

  // Each family once, as one group after its HELP and TYPE lines.
  std::set<std::string> closed;
  std::string current;
  for (const std::string& line : lines(text)) {
    if (line.starts_with("# HELP ")) {
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_FALSE(closed.contains(name)) << name << " appears twice";
      if (!current.empty()) closed.insert(current);
      current = name;
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(line.starts_with("# TYPE " + current + " ")) << line;
      continue;
    }
    EXPECT_TRUE(line.starts_with(current + "{")) << line << " outside its family " << current;
  }
}

TEST(Metrics, HostsWithoutAReportHaveCountersOnly) {
  TempStore store;
  ASSERT_TRUE(store.TakePending("poller", Clock::now()));
  (void)store.QueueTask({"nobody", "command", "id", 0}, Clock::now());
  std::string text = RenderMetrics({*store.Hosts(), *store.TaskCounts(), Clock::now()});
  EXPECT_THAT(lines(text), ::testing::Contains(R"(vantu_reports_received_total{host="poller"} 0)"));
  EXPECT_THAT(lines(text),
              ::testing::Contains(R"(vantu_tasks_total{host="nobody",state="pending"} 1)"));
  EXPECT_THAT(text, Not(HasSubstr("vantu_report_age_seconds")));
  EXPECT_THAT(text, Not(HasSubstr("vantu_memory_total_bytes")));
}

TEST(Metrics, CountersCountPastTheHistoryAndEveryTaskStateOnce) {
  TempStore store({.HistoryLimit = 2});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.AddReport(webReport(), Clock::now()));
  auto now = Clock::now();
  std::string a = *store.QueueTask({"web-01", "command", "a", 0}, now);
  std::string b = *store.QueueTask({"web-01", "command", "b", 0}, now);
  ASSERT_EQ(store.TakePending("web-01", now)->size(), 2u);
  ASSERT_TRUE(store.CompleteTask(a, {0, "", "success"}, now));
  ASSERT_FALSE(store.CompleteTask(a, {0, "again", "success"}, now));  // a repeated result
  std::string c = *store.QueueTask({"web-01", "command", "c", 0}, now);
  ASSERT_TRUE(store.CancelTask(c, now));

  std::string d = *store.QueueTask({"web-01", "command", "d", 0}, now);
  ASSERT_TRUE(store.QueueTask({"web-01", "command", "e", 0}, now));
  ASSERT_EQ(store.TakePending("web-01", now)->size(), 2u);
  ASSERT_TRUE(store.CompleteTask(d, {-1, "", "timeout"}, now));
  ASSERT_TRUE(store.FailTooLarge(b, now));
  // e, without a time limit, never sends its result.
  ASSERT_EQ(store.ExpireLeases(now + std::chrono::hours(25)), 1u);
  ASSERT_TRUE(store.QueueTask({"db-01", "command", "f", 0}, now));
  ASSERT_TRUE(store.QueueTask({"web-01", "command", "g", 0}, now));

  std::string text = RenderMetrics({.Hosts = *store.Hosts(),
                                    .Tasks = *store.TaskCounts(),
                                    .Now = now,
                                    .Finished = *store.FinishedCounts(),
                                    .Pending = *store.PendingCounts()});
  for (const char* sample : {
           R"(vantu_reports_received_total{host="web-01"} 3)",
           R"(vantu_tasks_total{host="web-01",state="pending"} 6)",
           R"(vantu_tasks_total{host="web-01",state="dispatched"} 4)",
           R"(vantu_tasks_total{host="web-01",state="done"} 3)",
           R"(vantu_tasks_total{host="web-01",state="cancelled"} 1)",
           R"(vantu_tasks_total{host="web-01",state="lost"} 1)",
           R"(vantu_tasks_finished_total{host="web-01",status="success"} 1)",
           R"(vantu_tasks_finished_total{host="web-01",status="failed"} 1)",
           R"(vantu_tasks_finished_total{host="web-01",status="timeout"} 1)",
           R"(vantu_tasks_finished_total{host="web-01",status="cancelled"} 1)",
           R"(vantu_tasks_finished_total{host="web-01",status="lost"} 1)",
           R"(vantu_tasks_pending{host="web-01"} 1)",
           R"(vantu_tasks_pending{host="db-01"} 1)",
       }) {
    EXPECT_THAT(lines(text), ::testing::Contains(sample));
  }
  EXPECT_THAT(text, HasSubstr("# TYPE vantu_tasks_finished_total counter\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE vantu_tasks_pending gauge\n"));
}

TEST(Metrics, HostSeriesEndOnceTheReportIsOlderThanTheWindowAndCountersStay) {
  TempStore store;
  auto reported = Clock::from_time_t(1714552200);  // 2024-05-01T08:30:00Z
  ASSERT_TRUE(store.AddReport(webReport(), {reported, "1.0"}));
  ASSERT_TRUE(store.TakePending("web-01", reported + 30s));
  auto render = [&](Clock::time_point now) {
    return lines(RenderMetrics({*store.Hosts(), *store.TaskCounts(), now, 300s}));
  };

  auto fresh = render(reported + 299s);
  for (const char* sample : {
           R"(vantu_memory_total_bytes{host="web-01"} 8053063680)",
           R"(vantu_last_report_timestamp_seconds{host="web-01"} 1714552200)",
           R"(vantu_last_poll_timestamp_seconds{host="web-01"} 1714552230)",
           R"(vantu_agent_info{host="web-01",version="1.0"} 1)",
           R"(vantu_report_age_seconds{host="web-01"} 299)",
       }) {
    EXPECT_THAT(fresh, ::testing::Contains(sample));
  }

  auto pollOnly = render(reported + 301s);
  EXPECT_THAT(pollOnly,
              ::testing::Contains(R"(vantu_last_poll_timestamp_seconds{host="web-01"} 1714552230)"))
      << "the poll is still within the window";
  for (const char* family :
       {"vantu_memory_total_bytes", "vantu_listening_port", "vantu_last_report_timestamp_seconds",
        "vantu_agent_info", "vantu_report_age_seconds"}) {
    EXPECT_THAT(pollOnly, Not(::testing::Contains(::testing::StartsWith(family))))
        << family << " outlived the window";
  }

  auto gone = render(reported + 331s);
  EXPECT_THAT(gone, Not(::testing::Contains(::testing::StartsWith("vantu_last_poll"))));
  EXPECT_THAT(gone, ::testing::Contains(R"(vantu_reports_received_total{host="web-01"} 1)"))
      << "a counter stays";
}

// The server's own clock, and the agent's version from its User-Agent.
TEST(Metrics, ServerUsesItsClockAndTheUserAgent) {
  std::atomic<Clock::time_point> now{Clock::from_time_t(1714552200)};
  InProcessServer server({.MetricsStaleAfter = 60s, .Now = [&now] { return now.load(); }});
  auto c = server.Client();
  httplib::Headers agent{{"User-Agent", "vantu-agent/1.0"}};
  ASSERT_EQ(c.Post("/api/v1/agent/report", agent, FullReport().dump(), "application/json")->status,
            200);
  ASSERT_EQ(c.Post("/api/v1/agent/report", FullReport({{"/hostname", "curl-01"}}).dump(),
                   "application/json")
                ->status,
            200);
  std::string text = c.Get("/metrics")->body;
  EXPECT_THAT(lines(text), ::testing::Contains(
                               R"(vantu_last_report_timestamp_seconds{host="web-01"} 1714552200)"));
  EXPECT_THAT(lines(text),
              ::testing::Contains(R"(vantu_agent_info{host="web-01",version="1.0"} 1)"));
  EXPECT_THAT(text, Not(HasSubstr(R"(vantu_agent_info{host="curl-01")")))
      << "not an agent's User-Agent";
  now = now.load() + 61s;
  text = c.Get("/metrics")->body;
  EXPECT_THAT(text, Not(HasSubstr("vantu_last_report_timestamp_seconds")));
  EXPECT_THAT(text, HasSubstr(R"(vantu_reports_received_total{host="web-01"} 1)"));
}

TEST(Metrics, LabelValuesAreEscaped) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain /srv", "plain /srv"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"},
      {"tab\tand\rcr", "tab\tand\rcr"},                          // only the three are escaped
      {"数据盘", "数据盘"},                                      // UTF-8 stays
      {"h\xff", "h\xEF\xBF\xBD"},                                // a stray byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a UTF-16 surrogate
      {"\xE6\x95", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(Metrics, RepeatedLabelSetsKeepTheFirstSample) {
  TempStore store;
  model::Report r = webReport();
  r.disks->push_back({"/", "/dev/sda1", 1, 1, 100});  // mounted twice at one place
  r.ports = std::vector<model::PortStat>{{80, "tcp", "nginx", 100}, {80, "tcp", "nginx", 101}};
  ASSERT_TRUE(store.AddReport(r, Clock::now()));
  std::string text = RenderMetrics({*store.Hosts(), *store.TaskCounts(), Clock::now()});
  auto count = [&](std::string_view prefix) {
    size_t n = 0;
    for (const auto& line : lines(text)) n += line.starts_with(prefix);
    return n;
  };
  EXPECT_EQ(count("vantu_disk_size_bytes{"), 1u);
  EXPECT_THAT(
      lines(text),
      ::testing::Contains(
          R"(vantu_disk_size_bytes{host="web-01",mount="/",device="/dev/sda1"} 52076478464)"));
  EXPECT_EQ(count("vantu_listening_port{"), 1u);
}

TEST(Metrics, ServedAsTextExposition004) {
  InProcessServer server;
  ASSERT_TRUE(server.store().AddReport(webReport(), Clock::now()));
  auto r = server.Client().Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_THAT(r->body, HasSubstr("vantu_memory_total_bytes{host=\"web-01\"} 8053063680\n"));
}

TEST(Metrics, WrittenAPageAtATimeIsTheSameAndNamesEachHostOnce) {
  TempStore store;
  auto now = Clock::now();
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    model::Report r = webReport();
    r.hostname = name;
    ASSERT_TRUE(store.AddReport(r, now));
  }
  auto all = *store.Hosts();
  std::string whole = RenderMetrics({all, *store.TaskCounts(), now});
  MetricsWriter writer(now, 300s);
  writer.AddHosts({all[0], all[1]});
  // A host that moved onto the next page (a new name before it) comes again.
  writer.AddHosts({all[1], all[2], all[3]});
  writer.AddHosts({all[4]});
  EXPECT_EQ(writer.Finish(*store.TaskCounts(), {}, {}), whole);
}

// More hosts than one page of the store's reads.
TEST(Metrics, ServerExportsEveryHostOfALargeFleet) {
  InProcessServer server;
  auto now = Clock::now();
  constexpr int kHosts = 2100;
  for (int i = 0; i < kHosts; ++i) {
    model::Report r = webReport();
    r.hostname = "host-" + std::to_string(i);
    ASSERT_TRUE(server.store().AddReport(r, now));
  }
  auto r = server.Client().Get("/metrics");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::set<std::string> hosts;
  size_t samples = 0;
  for (const std::string& line : lines(r->body)) {
    if (!line.starts_with("vantu_cpu_cores{")) continue;
    ++samples;
    hosts.insert(line.substr(0, line.find('}')));
  }
  EXPECT_EQ(samples, static_cast<size_t>(kHosts));
  EXPECT_EQ(hosts.size(), static_cast<size_t>(kHosts));
}

// Two processes on one store (as behind a load balancer): the fleet's
// gauges are the store's, the same in both; each one's own counters carry
// its name, so that Prometheus can add them up.
TEST(Metrics, FleetGaugesComeFromTheStoreAndEachProcessLabelsItsOwnCounters) {
  InProcessServer a({.ProcessName = "vm1:101"});
  ServerOptions second{.ProcessName = "vm2:202"};
  second.Storage = a.Storage();
  InProcessServer b(std::move(second));
  ASSERT_TRUE(a.store().AddReport(webReport(), Clock::now()));
  for (const char* cmd : {"a", "b", "c"})
    ASSERT_TRUE(a.store().QueueTask({"web-01", "command", cmd, 0}, Clock::now()));
  ASSERT_EQ(a.store().TakePending("web-01", Clock::now())->size(), 3u);
  ASSERT_TRUE(b.store().QueueTask({"web-02", "command", "d", 0}, Clock::now()));
  ASSERT_TRUE(b.Client().Get("/api/v1/agent/tasks/poll?hostname=web-03"));
  ASSERT_TRUE(b.Client().Get("/no/such/path"));
  auto fromA = a.Client().Get("/metrics");
  auto fromB = b.Client().Get("/metrics");
  ASSERT_TRUE(fromA && fromB);
  for (const std::string& body : {fromA->body, fromB->body}) {
    EXPECT_THAT(body, HasSubstr("vantu_fleet_hosts 2\n"));
    EXPECT_THAT(body, HasSubstr("vantu_fleet_tasks{state=\"pending\"} 1\n"));
    EXPECT_THAT(body, HasSubstr("vantu_fleet_tasks{state=\"dispatched\"} 3\n"));
  }
  EXPECT_THAT(fromB->body,
              HasSubstr("vantu_server_http_requests_total{process=\"vm2:202\",route=\"GET "
                        "/api/v1/agent/tasks/poll\",code=\"204\"} 1\n"));
  EXPECT_THAT(fromB->body, HasSubstr("vantu_server_http_requests_total{process=\"vm2:202\","
                                     "route=\"other\",code=\"404\"} 1\n"));
  EXPECT_THAT(fromB->body, HasSubstr("vantu_server_http_request_duration_seconds_count{process="
                                     "\"vm2:202\",route=\"GET /api/v1/agent/tasks/poll\"} 1\n"));
  EXPECT_THAT(fromB->body, HasSubstr("vantu_server_start_time_seconds{process=\"vm2:202\"}"));
  EXPECT_THAT(fromA->body, Not(HasSubstr("vm2:202"))) << "each process counts its own";
  EXPECT_THAT(fromA->body, Not(HasSubstr("tasks/poll")));
}

TEST(Metrics, PromtoolFindsNoProblem) {
  if (!std::filesystem::exists("/usr/bin/promtool")) {
    GTEST_SKIP() << "promtool is not installed; `bash scripts/setup.sh` installs it (Debian "
                    "package prometheus)";
  }
  TempStore store;
  model::Report r = webReport();
  r.hostname = "web \"01\"";
  r.disks->push_back({"/mnt/a\"b\\c\nd", "back\\slash", 1, 0.5, 50});
  ASSERT_TRUE(store.AddReport(r, Clock::now()));
  (void)store.QueueTask({"h\xff", "command", "id", 0}, Clock::now());
  std::string text = RenderMetrics({*store.Hosts(), *store.TaskCounts(), Clock::now()});
  ASSERT_THAT(text, HasSubstr(R"(mount="/mnt/a\"b\\c\nd")"));
  ProcessMetrics process("vm \"1\":7", Clock::now());
  process.Count("GET /metrics", 200);
  process.Observe("GET /metrics", std::chrono::milliseconds(3));
  text += RenderFleetGauges(2, *store.TaskCounts()) + process.Render();

  vantu::testsupport::TempDir dir;
  dir.WriteFile("metrics.txt", text);
  auto run = vantu::testsupport::RunBinary(
      {"sh", "-c",
       "promtool check metrics < '" + (dir.path() / "metrics.txt").string() + "' 2>&1"});
  EXPECT_TRUE(run.exited);
  EXPECT_EQ(run.exitCode, 0) << run.out << "\n" << text;
  EXPECT_EQ(run.out, "") << "promtool lists each problem it finds";
}

}  // namespace
}  // namespace vantu::server
