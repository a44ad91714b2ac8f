// A fleet on three server processes, as docs/server.md sets it up: three
// real vantu-server processes on one PostgreSQL (started here), behind
// Debian's HAProxy with TLS (packaging/haproxy.cfg, with loopback addresses
// and a self-signed certificate put in), 2,000 simulated hosts (the fleet
// simulator of bench/) with one task each, and one server process killed
// with SIGKILL while the tasks are handed out, holding a claim where the
// test catches it with one (frozen with SIGSTOP, the store asked). Every task must end done or
// lost, none handed out twice or left dispatched, no report refused, no
// result of a host refused; each remaining process shows the whole fleet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/postgres.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace vantu::server {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using vantu::testsupport::PostgresServer;
using vantu::testsupport::ReadWholeFile;
using vantu::testsupport::RunBinary;
using vantu::testsupport::RunningBinary;
using vantu::testsupport::RunOptions;
using vantu::testsupport::TempDir;
using vantu::testsupport::WaitForPortInLog;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

constexpr char kHaproxy[] = "/usr/sbin/haproxy";
constexpr char kToken[] = "fleet-s3cret";
constexpr int kHosts = 2000;

// How often `text` occurs in the file.
size_t occurrences(const fs::path& path, std::string_view text) {
  std::string all = ReadWholeFile(path);
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

// A loopback port no one listens on now (bound and closed again, never
// listening: HAProxy binds with SO_REUSEPORT, and would share a socket still
// listening here).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// `text` with the first `from` replaced by `to`; a failure when the
// documented file no longer has it.
void replaceIn(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "packaging/haproxy.cfg has no \"" << from << "\"";
  text.replace(at, from.size(), to);
}

// The claims the store holds now (a claim's tasks share its id).
std::set<std::string> claims(const std::string& db) {
  auto r = RunBinary({"psql", db, "-Atc",
                      "SELECT DISTINCT encode(claim, 'hex') FROM tasks WHERE claim IS NOT NULL"},
                     30s);
  std::set<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

json lastLine(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return json::parse(text.substr(text.rfind('\n') + 1), nullptr, false);
}

std::string tail(const std::string& text, size_t n = 3000) {
  return text.substr(text.size() > n ? text.size() - n : 0);
}

// docs/server.md shows the proxy's configuration as packaging/haproxy.cfg has
// it (from "global" on), which the test below runs.
TEST(FleetReplicas, TheDocumentedProxyConfigurationIsTheOneTested) {
  std::string config = ReadWholeFile(fs::path(VANTU_SOURCE_DIR) / "packaging" / "haproxy.cfg");
  auto start = config.find("global\n");
  ASSERT_NE(start, std::string::npos);
  std::string docs = ReadWholeFile(fs::path(VANTU_SOURCE_DIR) / "docs" / "server.md");
  EXPECT_THAT(docs, HasSubstr("```\n" + config.substr(start) + "```\n"));
}

TEST(FleetReplicas, ThreeProcessesBehindHAProxyOneKilledEveryTaskOnceDoneOrLost) {
  if (!fs::exists(kHaproxy)) {
    GTEST_SKIP() << kHaproxy << " is missing (scripts/setup.sh installs Debian's haproxy)";
  }
  if (RunBinary({"sh", "-c", "command -v openssl"}).exitCode != 0) {
    GTEST_SKIP() << "openssl is missing (scripts/setup.sh installs it)";
  }
  auto pg = PostgresServer::Start();
  if (!pg) {
    if (!HasFailure()) GTEST_SKIP() << PostgresServer::kMissing;
    return;
  }
  const std::string db = pg->NewDatabase();
  ASSERT_FALSE(db.empty());
  TempDir dir;

  // The certificate the proxy shows, and the simulated agents trust.
  const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem",
                 pem = dir.path() / "vantu.pem";
  auto made = RunBinary({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                         "-keyout", key.string(), "-out", cert.string()},
                        60s);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  dir.WriteFile("vantu.pem", ReadWholeFile(cert) + ReadWholeFile(key));

  // Three processes on one database, with short claims and leases so that
  // the tasks of the killed one end within the run.
  std::vector<std::unique_ptr<RunningBinary>> servers;
  std::vector<fs::path> logs;
  std::vector<int> ports;
  for (int i = 1; i <= 3; ++i) {
    logs.push_back(dir.path() / ("server" + std::to_string(i) + ".log"));
    servers.push_back(std::make_unique<RunningBinary>(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$@\" >\"$SERVER_LOG\" 2>&1",
                                 VANTU_SERVER_BINARY, "-listen", "127.0.0.1:0", "-db", db, "-token",
                                 kToken, "-name", "vantu" + std::to_string(i), "-claim-lifetime",
                                 "5", "-lease-grace", "5"},
        RunOptions{.env = {"SERVER_LOG=" + logs.back().string()}}));
    auto port = WaitForPortInLog(logs.back(), 30s);
    ASSERT_TRUE(port) << ReadWholeFile(logs.back());
    ports.push_back(*port);
  }

  // The documented proxy, on loopback.
  std::string config = ReadWholeFile(fs::path(VANTU_SOURCE_DIR) / "packaging" / "haproxy.cfg");
  const int front = freePort();
  replaceIn(config, "bind :443", "bind 127.0.0.1:" + std::to_string(front));
  replaceIn(config, "/etc/haproxy/vantu.pem", pem.string());
  // 20,000 connections take more descriptors than a test process may have.
  replaceIn(config, "maxconn 20000", "maxconn 8000");
  for (int i = 0; i < 3; ++i) {
    replaceIn(config, "10.0.0.1" + std::to_string(i + 1) + ":8080",
              "127.0.0.1:" + std::to_string(ports[static_cast<size_t>(i)]));
  }
  if (HasFatalFailure()) return;
  dir.WriteFile("haproxy.cfg", config);
  auto checked = RunBinary({kHaproxy, "-c", "-f", (dir.path() / "haproxy.cfg").string()});
  ASSERT_EQ(checked.exitCode, 0) << checked.out << checked.err << config;
  RunningBinary haproxy({kHaproxy, "-db", "-f", (dir.path() / "haproxy.cfg").string()});

  const std::string url = "https://127.0.0.1:" + std::to_string(front);
  std::vector<std::string> simArgs = {VANTU_FLEET_SIM_BINARY,
                                      "-server",
                                      url,
                                      "-cacert",
                                      cert.string(),
                                      "-token",
                                      kToken,
                                      "-hosts",
                                      std::to_string(kHosts),
                                      "-collect=" VANTU_COLLECT_BINARY};
  // Tasks queued 12 s in, when every host has reported and polled; the
  // simulator waits for each to be done or lost, at most 90 s.
  for (const char* option : {"-duration=30", "-mode=tasks", "-tasks-at=12", "-tasks-deadline=90",
                             "-task-timeout=5", "-wait=30", "-procs=2", "-progress=5"})
    simArgs.emplace_back(option);
  RunningBinary sim(simArgs);
  if (!sim.WaitForLine("queued ", 60s)) {
    auto r = sim.Wait(1s);
    haproxy.Signal(SIGTERM);
    auto h = haproxy.Wait(10s);
    FAIL() << "the tasks were not queued; simulator:\n"
           << r.out << r.err << "\nhaproxy:\n"
           << h.out << h.err;
  }
  // While the hosts take their tasks: the second process, once it has
  // handed out some, dies without a word.
  const fs::path& victim = logs[1];
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (occurrences(victim, "GET /api/v1/agent/tasks/poll 200") < 30 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const size_t handedOutByVictim = occurrences(victim, "GET /api/v1/agent/tasks/poll 200");
  // Best, it dies holding a claim (a poll's tasks reserved, its answer maybe
  // written, not yet confirmed): frozen, a claim that stays in the store for
  // 300 ms is its own (the others' last milliseconds); thawed again and
  // tried a little later while there is none, for at most 4 s.
  size_t claimsAtDeath = 0;
  const auto claimsBy = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < claimsBy) {
    servers[1]->Signal(SIGSTOP);
    std::set<std::string> held = claims(db);
    for (int i = 0; i < 6 && !held.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      std::set<std::string> now = claims(db), both;
      std::set_intersection(held.begin(), held.end(), now.begin(), now.end(),
                            std::inserter(both, both.begin()));
      held = std::move(both);
    }
    if (!held.empty()) {
      claimsAtDeath = held.size();
      break;
    }
    servers[1]->Signal(SIGCONT);
    std::this_thread::sleep_for(20ms);
  }
  servers[1]->Signal(SIGKILL);
  RecordProperty("claims_at_death", static_cast<int>(claimsAtDeath));
  auto result = sim.Wait(180s);
  haproxy.Signal(SIGTERM);
  const std::string context = "simulator:\n" + result.out + result.err + "\nsurvivor's log:\n" +
                              tail(ReadWholeFile(logs[0])) + "\nvictim's log:\n" +
                              tail(ReadWholeFile(logs[1]));
  ASSERT_TRUE(result.exited && result.exitCode == 0) << context;
  const json figures = lastLine(result.out);
  ASSERT_TRUE(figures.is_object()) << context;
  EXPECT_GT(handedOutByVictim, 0u) << "killed before it handed out a task";
  RecordProperty("states", figures["task_run"]["states"].dump());
  RecordProperty("errors_by_kind", figures["errors_by_kind"].dump());

  const json& tasks = figures["task_run"];
  EXPECT_EQ(tasks["queued"], kHosts);
  EXPECT_EQ(tasks["queue_refused"], 0);
  EXPECT_EQ(tasks["not_shown"], 0);
  // Done or lost, each; none pending, dispatched or cancelled; most done.
  const json& states = tasks["states"];
  int done = states.value("done", 0), lost = states.value("lost", 0);
  EXPECT_EQ(done + lost, kHosts) << states.dump();
  EXPECT_GE(done, kHosts * 3 / 4) << states.dump();
  EXPECT_EQ(tasks["mismatched"], 0);
  // Handed out once: by what the hosts received, and by each task's state
  // changes.
  EXPECT_EQ(tasks["handed_out_twice"], 0);
  EXPECT_EQ(tasks["dispatched_twice_per_api"], 0);
  EXPECT_EQ(tasks["with_events"], kHosts);
  EXPECT_EQ(tasks["to_another_host"], 0);
  EXPECT_EQ(tasks["not_queued_here"], 0);
  // Requests cut by the kill fail (502, or the connection reset), but no
  // report is lost (its retries reach a live process) and nothing a host
  // sent is refused: no 4xx at all, a result least of all.
  EXPECT_EQ(figures["reports_lost"], 0);
  for (const auto& [kind, n] : figures["errors_by_kind"].items()) {
    EXPECT_FALSE(std::regex_search(kind, std::regex("HTTP 4"))) << kind << ": " << n;
  }

  // Any remaining process shows the whole fleet: hosts, tasks, and the
  // fleet's gauges in /metrics, beside its own labelled counters.
  for (int i : {0, 2}) {
    SCOPED_TRACE("process " + std::to_string(i + 1));
    httplib::Client c("127.0.0.1", ports[static_cast<size_t>(i)]);
    c.set_read_timeout(30, 0);
    c.set_bearer_token_auth(kToken);
    auto hosts = c.Get("/api/v1/hosts?limit=1");
    ASSERT_TRUE(hosts);
    EXPECT_EQ(json::parse(hosts->body, nullptr, false).value("total", 0), kHosts);
    auto metrics = c.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_THAT(metrics->body, HasSubstr("vantu_fleet_hosts " + std::to_string(kHosts) + "\n"));
    EXPECT_THAT(metrics->body, HasSubstr("vantu_fleet_tasks{state=\"dispatched\"} 0\n"));
    EXPECT_THAT(metrics->body, HasSubstr("vantu_fleet_tasks{state=\"pending\"} 0\n"));
    EXPECT_THAT(metrics->body,
                HasSubstr("vantu_fleet_tasks{state=\"done\"} " + std::to_string(done) + "\n"));
    EXPECT_THAT(metrics->body,
                HasSubstr("vantu_server_http_requests_total{process=\"vantu" +
                          std::to_string(i + 1) + "\",route=\"GET /api/v1/agent/tasks/poll\""));
  }
  if (HasFailure()) ADD_FAILURE() << context;
}

}  // namespace
}  // namespace vantu::server
