// vantu-server at fleet size: GET /metrics, the dashboard's first screen and
// one page of GET /api/v1/hosts, each over a real loopback connection to a
// server holding 10,000 hosts (4 disks, 12 listening ports and a few reports
// each) and 1,000 tasks, in a SQLite store in a temporary directory. Time per answer; the answer's
// size and the server's RSS growth after the runs as counters, so that a page load that keeps
// memory shows.
//
//   build/bench/server_bench --benchmark_min_time=1x   (or make bench)
// VANTU_BENCH_HOSTS and VANTU_BENCH_REPORTS (reports per host) change the
// fleet; VANTU_BENCH_DB=postgres keeps it in a PostgreSQL server the bench
// starts itself (as the tests do) instead of SQLite. Every seventh host
// stopped reporting ten minutes ago (stale). The dashboard's views: its
// first screen (the counts and the hosts needing attention first), page
// 500 in name order, a filter by name, and the task list filtered by host
// and state.
//
// The dashboard's views at 10,000 hosts (1,000 tasks; make bench's Release
// build on four cores; SQLite with 30 reports a host, PostgreSQL with
// `VANTU_BENCH_DB=postgres VANTU_BENCH_REPORTS=10`):
//   view                                  SQLite   PostgreSQL
//   first screen (/: attention first)     1.6 ms   10.1 ms
//   page 200 (past the stale hosts)       3.4 ms   10.4 ms
//   page 500 by name                      1.5 ms    8.1 ms
//   filter (?q=host-12&order=name)        1.9 ms   10.2 ms
//   tasks of one host and state           1.3 ms    7.5 ms
//
// On the development machine (15 shared cores; make bench's Release build):
// /metrics 283 ms (22 MB), the dashboard 1.1 ms, a page of hosts 3.9 ms; the
// RSS 230 MB above the filled server after the 20 scrapes and flat through
// the 60 page loads after them. In the native tree's build (no
// optimisation flags) 360 ms, 2.0 ms and 5.5 ms, where the httplib server
// with its in-memory store (30 full reports per host) took 537 ms, 234 ms
// and 523 ms (it sent all 10,000 hosts, 14.7 MB), its RSS growing by 5.3 GB
// over those loads.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "server.h"
#include "store.h"
#include "support/postgres.h"
#include "support/temp_dir.h"

namespace vantu::bench {
namespace {

size_t envOr(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// The process's resident set in KiB.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

model::Report hostReport(size_t i, size_t n) {
  model::Report r;
  r.hostname = "host-" + std::to_string(i);
  r.timestamp = "2024-05-01T08:30:00Z";
  r.cpu = {static_cast<double>((i + n) % 100), 8, 0.5, 0.6, 0.7};
  r.memory = {31.2, 12.5, 8.1, 40.1};
  std::vector<model::DiskStat> disks;
  for (const char* mount : {"/", "/boot", "/var", "/home"}) {
    disks.push_back({mount, std::string("/dev/sda") + std::to_string(disks.size() + 1), 100,
                     static_cast<double>((i * 7 + n) % 100), static_cast<double>((i + n) % 100)});
  }
  r.disks = std::move(disks);
  std::vector<model::PortStat> ports;
  for (int p : {22, 25, 53, 80, 111, 443, 631, 3306, 5432, 6379, 8080, 9100}) {
    ports.push_back({p, p % 2 == 0 ? "tcp" : "tcp6", "daemon-" + std::to_string(p), 1000 + p});
  }
  r.ports = std::move(ports);
  return r;
}

// One server for the whole run, filled once.
class Fleet {
 public:
  static Fleet& Get() {
    static Fleet fleet;
    return fleet;
  }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    c.set_keep_alive(true);
    return c;
  }
  long StartRSS() const { return startRSS_; }

 private:
  Fleet() {
    size_t hosts = envOr("VANTU_BENCH_HOSTS", 10'000);
    size_t reports = envOr("VANTU_BENCH_REPORTS", 30);
    std::string url = "sqlite:" + (dir_.path() / "vantu.db").string();
    const char* engine = std::getenv("VANTU_BENCH_DB");
    if (engine != nullptr && std::string_view(engine) == "postgres") {
      pg_ = testsupport::PostgresServer::Start();
      if (!pg_) {
        std::fprintf(stderr, "%s\n", testsupport::PostgresServer::kMissing);
        std::abort();
      }
      url = pg_->NewDatabase();
    }
    auto store = server::OpenStore(url);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().Message().c_str());
      std::abort();
    }
    std::shared_ptr<server::Store> shared = std::move(*store);
    server_ = std::make_unique<server::Server>(server::ServerOptions{.Storage = shared});
    auto now = server::Clock::now();
    for (size_t n = 0; n < reports; ++n) {
      for (size_t i = 0; i < hosts; ++i) {
        auto at = now - std::chrono::seconds(10 * (reports - n)) -
                  (i % 7 == 0 ? std::chrono::minutes(10) : std::chrono::minutes(0));
        if (!shared->AddReport(hostReport(i, n), {at, "1.0"})) std::abort();
      }
    }
    for (size_t t = 0; t < 1000; ++t) {
      if (!shared->QueueTask({"host-" + std::to_string(t * 7 % hosts), "command", "uptime", 30},
                             now)) {
        std::abort();
      }
    }
    auto port = server_->Bind("127.0.0.1", 0);
    if (!port) std::abort();
    port_ = *port;
    thread_ = std::thread([this] { server_->Serve(); });
    startRSS_ = rssKiB();
    std::fprintf(stderr, "fleet: %zu hosts, %zu reports each, %s, RSS %ld MiB\n", hosts, reports,
                 pg_ ? "PostgreSQL" : "SQLite", startRSS_ / 1024);
  }
  ~Fleet() {
    server_->Stop();
    thread_.join();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::PostgresServer> pg_;
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
  int port_ = 0;
  long startRSS_ = 0;
};

void get(benchmark::State& state, const std::string& path) {
  Fleet& fleet = Fleet::Get();
  auto c = fleet.Client();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = c.Get(path);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      return;
    }
    bytes = r->body.size();
  }
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024;
  state.counters["RSS_growth_MiB"] = static_cast<double>(rssKiB() - fleet.StartRSS()) / 1024;
}

void BM_Metrics(benchmark::State& state) { get(state, "/metrics"); }
void BM_DashboardFirstScreen(benchmark::State& state) { get(state, "/"); }
void BM_HostsPage(benchmark::State& state) { get(state, "/api/v1/hosts?offset=5000&limit=100"); }
void BM_DashboardByNamePage500(benchmark::State& state) { get(state, "/?order=name&page=500"); }
// Past the stale hosts: the fullest disks.
void BM_DashboardAttentionPage200(benchmark::State& state) { get(state, "/?page=200"); }
void BM_DashboardFilter(benchmark::State& state) { get(state, "/?q=host-12&order=name"); }
void BM_DashboardTasksFiltered(benchmark::State& state) {
  get(state, "/?task_host=host-7&task_state=pending");
}

BENCHMARK(BM_Metrics)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DashboardFirstScreen)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_HostsPage)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_DashboardByNamePage500)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_DashboardAttentionPage200)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_DashboardFilter)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_DashboardTasksFiltered)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace vantu::bench

BENCHMARK_MAIN();
