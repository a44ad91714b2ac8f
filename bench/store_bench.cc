// The store's hot paths on SQLite at fleet size: a report, a poll that finds
// nothing (the common case), a poll that takes a task, and the whole fleet
// read as /metrics reads it, over a file of 10,000 hosts in a temporary
// directory. Threads stand for concurrent requests.
//
//   build-bench/bench/store_bench --benchmark_filter=Report
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "store.h"
#include "support/temp_dir.h"

namespace {

using vantu::server::Clock;
using vantu::server::Store;

constexpr int kHosts = 10'000;

vantu::model::Report report(int i) {
  vantu::model::Report r;
  r.hostname = "host-" + std::to_string(i);
  r.timestamp = "2027-01-15T08:00:00Z";
  r.cpu = {12.5, 8, 0.5, 0.4, 0.3};
  r.memory = {31.2, 7.5, 12.1, 24.03};
  r.disks = std::vector<vantu::model::DiskStat>{{"/", "/dev/nvme0n1p2", 460.5, 120.2, 26.1},
                                                {"/boot/efi", "/dev/nvme0n1p1", 0.5, 0.01, 1.2}};
  r.ports.emplace();
  for (int p : {22, 80, 443, 5432, 9100, 631, 25, 53}) {
    r.ports->push_back({p, "tcp", "proc-" + std::to_string(p), 1000 + p});
  }
  return r;
}

// One store of kHosts reported hosts for the whole run.
Store& fleet() {
  static vantu::testsupport::TempDir dir;
  static std::unique_ptr<Store> store = [] {
    auto s = vantu::server::OpenStore("sqlite:" + (dir.path() / "vantu.db").string());
    if (!s) std::abort();
    for (int i = 0; i < kHosts; ++i) {
      if (!(*s)->AddReport(report(i), Clock::now())) std::abort();
    }
    return std::move(*s);
  }();
  return *store;
}

std::atomic<int> next{0};

void BM_Report(benchmark::State& state) {
  Store& s = fleet();
  for (auto _ : state) {
    int i = next++ % kHosts;
    if (!s.AddReport(report(i), {Clock::now(), "1.0"})) state.SkipWithError("AddReport failed");
  }
}
BENCHMARK(BM_Report)->Threads(1)->Threads(4)->UseRealTime();

void BM_PollNothing(benchmark::State& state) {
  Store& s = fleet();
  for (auto _ : state) {
    std::string host = "host-" + std::to_string(next++ % kHosts);
    auto now = Clock::now();
    if (!s.RecordPoll(host, now)) state.SkipWithError("RecordPoll failed");
    auto claim = s.ClaimPending(host, now);
    if (!claim || !claim->Tasks.empty()) state.SkipWithError("ClaimPending failed");
  }
}
BENCHMARK(BM_PollNothing)->Threads(1)->Threads(8)->UseRealTime();

void BM_QueueAndTakeOne(benchmark::State& state) {
  Store& s = fleet();
  for (auto _ : state) {
    std::string host = "host-" + std::to_string(next++ % kHosts);
    auto now = Clock::now();
    if (!s.QueueTask({host, "command", "uptime", 30}, now)) state.SkipWithError("queue failed");
    auto claim = s.ClaimPending(host, now);
    if (!claim || !s.CommitClaim(*claim, now)) state.SkipWithError("hand-out failed");
  }
}
BENCHMARK(BM_QueueAndTakeOne)->Threads(1)->Threads(4)->UseRealTime();

void BM_WholeFleet(benchmark::State& state) {
  Store& s = fleet();
  for (auto _ : state) {
    auto hosts = s.Hosts();
    if (!hosts || hosts->size() != kHosts) state.SkipWithError("Hosts failed");
    benchmark::DoNotOptimize(hosts);
  }
}
BENCHMARK(BM_WholeFleet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
