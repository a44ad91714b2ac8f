// The report JSON writer on a report with 1,000 ports: time, allocations and
// output bytes per call.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "model/report_json.h"

namespace vantu::bench {
namespace {

model::Report bigReport(int ports) {
  model::Report r;
  r.hostname = "web-01.example.internal";
  r.timestamp = "2024-05-01T08:30:00Z";
  r.cpu = {37.25, 16, 1.52, 1.31, 1.07};
  r.memory = {62.79, 41.3, 12.04, 65.77};
  r.disks.emplace();
  for (int i = 0; i < 8; ++i) {
    r.disks->push_back({"/srv/data" + std::to_string(i), "/dev/nvme0n1p" + std::to_string(i),
                        1862.5 + i, 931.25 + i / 3.0, 50.0 + i / 7.0});
  }
  r.ports.emplace();
  for (int i = 0; i < ports; ++i) {
    r.ports->push_back(
        {1024 + i, i % 2 ? "tcp6" : "tcp", i % 5 ? "nginx" : "数据库<worker>", 10000 + i / 4});
  }
  return r;
}

void BM_ReportJSON(benchmark::State& state) {
  const model::Report report = bigReport(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  AllocScope allocs;
  for (auto _ : state) {
    auto json = model::ToJSON(report);
    bytes = json ? json->size() : 0;
    benchmark::DoNotOptimize(json);
  }
  allocs.Report(state);
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReportJSON)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace vantu::bench

BENCHMARK_MAIN();
