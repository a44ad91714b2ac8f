// Decoding poll bodies: a list of many small tasks, one large command with
// escapes and invalid bytes, and a body of the 50 MB kind (a long ignored
// number and a long command). Time and bytes per second per body.
#include <benchmark/benchmark.h>

#include <string>

#include "task/client/poll_decode.h"

namespace vantu::bench {
namespace {

std::string manyTasks(int n) {
  std::string body = R"({"code":0,"message":"ok","data":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    body += R"({"task_id":"task-)" + std::to_string(i) +
            R"(","type":"command","command":"systemctl status nginx \u4e2d","timeout":30,)"
            R"("nonce":"n-)" +
            std::to_string(i) + R"(","expires":"2024-05-01T08:30:00Z","signature":null})";
  }
  return body + "]}";
}

std::string largeCommand(size_t size) {
  std::string command;
  command.reserve(size);
  while (command.size() < size)
    command += R"(echo \"line\"\n\t\u00e9 )"
               "\xff"
               "abcdefghij";
  return R"([{"task_id":"t1","type":"script","command":")" + command + R"(","timeout":60}])";
}

std::string fiftyMegabytes() {
  std::string command(50 << 20, 'a');
  command[1000] = '\xff';
  return R"([{"task_id":"t1","n":)" + std::string(1 << 20, '9') + R"(,"command":")" + command +
         R"("}])";
}

void run(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto tasks = task::DecodePollBody(body);
    if (!tasks) state.SkipWithError(tasks.error().Message().c_str());
    benchmark::DoNotOptimize(tasks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(body.size()) * state.iterations());
}

void BM_PollManyTasks(benchmark::State& state) {
  run(state, manyTasks(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_PollManyTasks)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_PollLargeCommand(benchmark::State& state) {
  run(state, largeCommand(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_PollLargeCommand)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_PollFiftyMegabytes(benchmark::State& state) { run(state, fiftyMegabytes()); }
BENCHMARK(BM_PollFiftyMegabytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantu::bench

BENCHMARK_MAIN();
