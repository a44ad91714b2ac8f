// A fleet against the real vantu-server: 1,000 simulated hosts (the fleet
// simulator of bench/, 2,000 kept-alive connections) report and poll for a
// minute at the agent's rates, and one task queued for every host through
// the operator API comes back done, once, from its own host. No latency is
// asserted here (docs/performance.md has the figures, from bench/fleet.sh);
// only that nothing fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace vantu::server {
namespace {

using nlohmann::json;
using vantu::testsupport::ReadWholeFile;
using vantu::testsupport::RunBinary;
using vantu::testsupport::RunningBinary;
using vantu::testsupport::RunOptions;
using vantu::testsupport::TempDir;
using vantu::testsupport::WaitForPortInLog;
using namespace std::chrono_literals;

// The last line of the simulator's output: its figures as JSON.
json lastLine(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return json::parse(text.substr(text.rfind('\n') + 1), nullptr, false);
}

TEST(FleetLoad, ThousandHostsForAMinuteAndATaskEach) {
  TempDir dir;
  const auto log = dir.path() / "server.log";
  std::vector<std::string> serverArgs = {
      "sh",      "-c",         "exec \"$0\" \"$@\" >\"$FLEET_LOG\" 2>&1", VANTU_SERVER_BINARY,
      "-listen", "127.0.0.1:0"};
  // The store on a SQLite file of its own, where the server has one.
  if (RunBinary({VANTU_SERVER_BINARY, "-h"}).err.find("-db") != std::string::npos) {
    serverArgs.push_back("-db");
    serverArgs.push_back("sqlite:" + (dir.path() / "vantu.db").string());
  }
  // The server logs every request: to a file, which nothing has to drain.
  RunningBinary server(serverArgs, RunOptions{.env = {"FLEET_LOG=" + log.string()}});
  auto port = WaitForPortInLog(log, 30s);
  ASSERT_TRUE(port) << ReadWholeFile(log);

  const std::string url = "http://127.0.0.1:" + std::to_string(*port);
  // Tasks queued 15 s in, when every host has reported and polled.
  std::vector<std::string> simArgs = {VANTU_FLEET_SIM_BINARY, "-server", url, "-hosts", "1000"};
  for (const char* option : {"-duration=60", "-mode=tasks", "-tasks-at=15", "-tasks-deadline=120",
                             "-wait=30", "-procs=2", "-collect=" VANTU_COLLECT_BINARY})
    simArgs.emplace_back(option);
  simArgs.push_back("-server-pid=" + std::to_string(server.pid()));
  auto sim = RunBinary(simArgs, 330s);
  std::string log_tail = ReadWholeFile(log);
  log_tail = log_tail.substr(log_tail.size() > 4000 ? log_tail.size() - 4000 : 0);
  ASSERT_TRUE(sim.exited && sim.exitCode == 0) << "simulator:\n"
                                               << sim.out << sim.err << "\nserver log, the end:\n"
                                               << log_tail;
  const json figures = lastLine(sim.out);
  ASSERT_TRUE(figures.is_object()) << sim.out;
  const std::string context = "simulator:\n" + sim.out + "\nserver log, the end:\n" + log_tail;

  // Every request of the minute answered, at the agent's rates: about six
  // reports and twelve polls per host (the last ticks may fall after the end).
  EXPECT_EQ(figures["errors"], 0);
  EXPECT_EQ(figures["reports_lost"], 0);
  EXPECT_GE(figures["endpoints"]["report"]["requests"].get<int>(), 5000);
  EXPECT_GE(figures["endpoints"]["poll"]["requests"].get<int>(), 11000);

  // Each of the 1,000 tasks done, once, on its own host, as the API shows it.
  const json& tasks = figures["task_run"];
  EXPECT_EQ(tasks["queued"], 1000);
  EXPECT_EQ(tasks["queue_refused"], 0);
  EXPECT_EQ(tasks["results_accepted"], 1000);
  EXPECT_EQ(tasks["states"], json({{"done", 1000}}));
  EXPECT_EQ(tasks["checked"], 1000);
  EXPECT_EQ(tasks["handed_out_twice"], 0);
  EXPECT_EQ(tasks["dispatched_twice_per_api"], 0);
  EXPECT_EQ(tasks["to_another_host"], 0);
  EXPECT_EQ(tasks["not_queued_here"], 0);
  EXPECT_EQ(figures["tasks_received"], 1000);
  if (HasFailure()) ADD_FAILURE() << context;
}

}  // namespace
}  // namespace vantu::server
