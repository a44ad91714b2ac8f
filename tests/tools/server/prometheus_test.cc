// The fleet in a real Prometheus: Debian's prometheus scrapes the real
// server every second, with the bearer token, while the real agent
// reports to it; the test then asks Prometheus's HTTP API for the series.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "report_fixture.h"
#include "server_process.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace vantu::server {
namespace {

using nlohmann::json;
using vantu::testsupport::RunningBinary;
using vantu::testsupport::WaitForServerPort;
using namespace std::chrono_literals;

constexpr char kPrometheus[] = "/usr/bin/prometheus";
constexpr char kToken[] = "prom-s3cret";
constexpr char kHost[] = "prom-e2e-host";
constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;

class PrometheusTest : public ::testing::Test {
 protected:
  // The result vector of an instant query; empty until the series exists.
  json query(const std::string& promQL) {
    httplib::Client c("127.0.0.1", promPort_);
    c.set_read_timeout(10, 0);
    auto r = c.Get("/api/v1/query", httplib::Params{{"query", promQL}}, httplib::Headers{});
    if (!r || r->status != 200) return json::array();
    return json::parse(r->body)["data"]["result"];
  }

  // Asks again after each further scrape of the server until the query
  // has a result or 60 s passed.
  json waitForSeries(RunningBinary& backend, const std::string& promQL) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      json result = query(promQL);
      if (!result.empty()) return result;
      if (!backend.WaitForLine("GET /metrics 200", 10s)) break;
    }
    return json::array();
  }

  // Held while Prometheus runs: it binds the port with SO_REUSEADDR.
  vantu::testsupport::ReservedPort reserved_{vantu::testsupport::ReservedPort::Use::kForServer};
  int promPort_ = 0;
};

double sampleValue(const json& result) {
  return std::stod(result[0]["value"][1].get<std::string>());
}

TEST_F(PrometheusTest, ScrapesTheAgentsReportFromTheServer) {
  if (!std::filesystem::exists(kPrometheus)) {
    GTEST_SKIP() << kPrometheus
                 << " is not installed; `bash scripts/setup.sh` installs it (Debian package "
                 << "prometheus)";
  }
  if (!std::filesystem::exists(VANTU_AGENT_BINARY)) {
    GTEST_SKIP() << VANTU_AGENT_BINARY << " is not built";
  }
  // A host that stops reporting leaves /metrics after 8 s.
  vantu::testsupport::TempDir dbDir;
  RunningBinary backend({VANTU_SERVER_BINARY, "-db",
                         "sqlite:" + (dbDir.path() / "vantu.db").string(), "-listen", "127.0.0.1:0",
                         "-token", kToken, "-metrics-stale-after", "8"});
  auto listening = WaitForServerPort(backend);
  ASSERT_TRUE(listening) << backend.Output();
  int port = *listening;
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  RunningBinary agent({VANTU_AGENT_BINARY, "-server", base, "-interval", "1", "-token", kToken,
                       "-hostname", kHost});
  ASSERT_TRUE(backend.WaitForLine("POST /api/v1/agent/report 200", 30s))
      << backend.Output() << agent.Output();

  httplib::Client api("127.0.0.1", port);
  api.set_bearer_token_auth(kToken);

  vantu::testsupport::TempDir dir;
  dir.WriteFile("prometheus.yml",
                "global:\n"
                "  scrape_interval: 1s\n"
                "  evaluation_interval: 1s\n"
                "scrape_configs:\n"
                "  - job_name: vantu\n"
                "    authorization:\n"
                "      credentials: " +
                    std::string(kToken) +
                    "\n"
                    "    static_configs:\n"
                    "      - targets: ['127.0.0.1:" +
                    std::to_string(port) + "']\n");
  // Prometheus cannot be told to pick its own port.
  promPort_ = reserved_.port();
  RunningBinary prometheus({"sh", "-c",
                            std::string("exec ") + kPrometheus +
                                " --config.file=" + (dir.path() / "prometheus.yml").string() +
                                " --storage.tsdb.path=" + (dir.path() / "data").string() +
                                " --web.listen-address=127.0.0.1:" + std::to_string(promPort_) +
                                " 2>&1"});
  ASSERT_TRUE(prometheus.WaitForLine("Server is ready to receive web requests", 60s))
      << prometheus.Output();
  std::string hostLabel = std::string("{host=\"") + kHost + "\"}";
  json memory = waitForSeries(backend, "vantu_memory_total_bytes" + hostLabel);
  ASSERT_EQ(memory.size(), 1u) << "no sample; prometheus:\n" << prometheus.Output();
  EXPECT_EQ(memory[0]["metric"]["job"], "vantu");

  // A second host whose mount point needs every escape of the format; it
  // reports once, now that Prometheus scrapes.
  const std::string oddMount = "/mnt/a\"b\\c\nd";
  json odd = vantu::testsupport::FullReport({{"/hostname", "odd-host"},
                                             {"/disks/0",
                                              {{"mount", oddMount},
                                               {"device", "/dev/odd"},
                                               {"total_gb", 2.5},
                                               {"used_gb", 1},
                                               {"usage_percent", 40}}}});
  auto posted = api.Post("/api/v1/agent/report", odd.dump(), "application/json");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 200);

  json oddDisk = waitForSeries(backend, R"(vantu_disk_size_bytes{host="odd-host"})");
  ASSERT_EQ(oddDisk.size(), 1u);
  EXPECT_EQ(oddDisk[0]["metric"]["mount"], oddMount)
      << "the label value arrives as it was reported";
  EXPECT_EQ(sampleValue(oddDisk), 2.5 * kBytesPerGiB);

  auto hosts = api.Get("/api/v1/hosts");
  ASSERT_TRUE(hosts);
  json stored;
  json all = json::parse(hosts->body);
  for (const json& h : all["hosts"]) {
    if (h["hostname"].get<std::string>() == kHost) stored = h["report"];
  }
  ASSERT_TRUE(stored.is_object()) << hosts->body;
  double totalBytes = stored["memory"]["total_gb"].get<double>() * kBytesPerGiB;
  EXPECT_NEAR(sampleValue(memory), totalBytes, totalBytes * 1e-12);

  if (stored["disks"].is_array() && !stored["disks"].empty()) {
    const json& disk = stored["disks"][0];
    json size = query("vantu_disk_size_bytes{host=\"" + std::string(kHost) +
                      "\",mount=" + json(disk["mount"]).dump() + "}");
    ASSERT_EQ(size.size(), 1u) << disk.dump();
    EXPECT_EQ(size[0]["metric"]["device"], disk["device"]);
    double sizeBytes = disk["total_gb"].get<double>() * kBytesPerGiB;
    EXPECT_NEAR(sampleValue(size), sizeBytes, sizeBytes * 1e-12);
  } else {
    ADD_FAILURE() << "the agent reported no disk here: " << stored.dump();
  }

  // The agent's own series for operators.
  json info = query("vantu_agent_info" + hostLabel);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["metric"]["version"], "1.0") << "from the agent's User-Agent";
  json reported = query("vantu_last_report_timestamp_seconds" + hostLabel);
  ASSERT_EQ(reported.size(), 1u);
  double nowSeconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(sampleValue(reported), nowSeconds, 60);
  EXPECT_EQ(waitForSeries(backend, "vantu_last_poll_timestamp_seconds" + hostLabel).size(), 1u);

  // A task the agent runs, counted by its final status.
  auto queued = api.Post(
      "/api/v1/tasks",
      json{{"hostname", kHost}, {"type", "command"}, {"command", "true"}, {"timeout", 30}}.dump(),
      "application/json");
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 201);
  json finished = waitForSeries(backend, "vantu_tasks_finished_total{host=\"" + std::string(kHost) +
                                             "\",status=\"success\"}");
  ASSERT_EQ(finished.size(), 1u) << backend.Output();
  EXPECT_EQ(sampleValue(finished), 1);

  // The odd host reported once: its series end with the window, in
  // Prometheus too, while the agent's go on.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!query(R"(vantu_disk_size_bytes{host="odd-host"})").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(backend.WaitForLine("GET /metrics 200", 10s));
  }
  EXPECT_TRUE(query(R"(vantu_disk_size_bytes{host="odd-host"})").empty())
      << "the stale host's series are still there";
  EXPECT_EQ(query("vantu_memory_total_bytes" + hostLabel).size(), 1u);

  json up = query(R"(up{job="vantu"})");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0]["value"][1], "1") << "the scrape succeeds with the token";
}

}  // namespace
}  // namespace vantu::server
