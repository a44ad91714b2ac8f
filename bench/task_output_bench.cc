// Peak resident memory of one task with a large output, from the start of the
// shell to the end of the result upload: ExecuteTask then Submit, as the task
// worker runs them, against a loopback backend that reads and drops the body.
//
//   bench/task_output_bench [--output_mib=256]
//
// Each case runs once. Counters: output_mib (what the task printed), body_mib
// (what went on the wire), peak_mib (the rise of the process's peak resident
// size, VmHWM, over its size just before the task), target_mib (1.3 × the
// output + 16 MiB) and the ratio peak / output; a case over its target ends
// with an error instead. The peak is reset through /proc/self/clear_refs
// before each case, so the cases do not see each other.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "discard_server.h"
#include "platform/context.h"
#include "platform/logger.h"
#include "task/client/client.h"
#include "task/executor/executor.h"

namespace vantu::bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
int64_t outputMiB = 256;

// A line of /proc/self/status in KiB ("VmHWM:    1234 kB").
int64_t statusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtoll(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Sets the peak resident size back to the current one.
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

void runTask(benchmark::State& state, const std::string& command) {
  DiscardServer server;
  Logger logger([](std::string_view) {}, "");
  task::Client client(server.BaseUrl(), "", "bench", http::Client());
  task::Executor executor(logger);
  const auto outputBytes = static_cast<uint64_t>(outputMiB) * 1024 * 1024;
  const task::Task t{"big", "command", command + " | head -c " + std::to_string(outputBytes), 0};

  for (auto _ : state) {
    malloc_trim(0);
    if (!resetPeak()) {
      state.SkipWithError("cannot reset the peak resident size (/proc/self/clear_refs)");
      return;
    }
    const int64_t baseKiB = statusKiB("VmRSS");
    task::Result result = executor.ExecuteTask(Context::Background(), t);
    auto sent = client.Submit(Context::Background(), result);
    const int64_t peakKiB = statusKiB("VmHWM");
    if (result.status != "success" || result.result.size() != outputBytes) {
      state.SkipWithError(("the task did not print the whole output: " + result.status).c_str());
      return;
    }
    if (!sent) {
      state.SkipWithError(sent.error().Message().c_str());
      return;
    }
    const double peakMiB = static_cast<double>(peakKiB - baseKiB) / 1024.0;
    const double outMiB = static_cast<double>(outputBytes) / kMiB;
    const double targetMiB = 1.3 * outMiB + 16;
    state.counters["output_mib"] = outMiB;
    state.counters["body_mib"] = static_cast<double>(server.LastBodyBytes()) / kMiB;
    state.counters["peak_mib"] = peakMiB;
    state.counters["target_mib"] = targetMiB;
    state.counters["peak_per_output"] = peakMiB / outMiB;
    if (peakMiB > targetMiB) {
      std::string why = "peak " + std::to_string(peakMiB) + " MiB for " + std::to_string(outMiB) +
                        " MiB of output, over the target of " + std::to_string(targetMiB) + " MiB";
      state.SkipWithError(why.c_str());
    }
  }
}

void BM_TaskOutputNul(benchmark::State& state) { runTask(state, "cat /dev/zero"); }
void BM_TaskOutputText(benchmark::State& state) {
  runTask(state, "yes 'the quick brown fox jumps over the lazy dog 0123456789'");
}
BENCHMARK(BM_TaskOutputNul)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TaskOutputText)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantu::bench

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--output_mib=")) {
      vantu::bench::outputMiB = std::strtoll(argv[i] + 13, nullptr, 10);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
