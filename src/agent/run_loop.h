// run_loop.h: the agent's run loop and collection cycle.
//
// Run() is the rest of the entry after start-up: it ties the run context to
// SIGINT and SIGTERM, makes the report's sections and the reporter, starts the
// interval ticker, launches the task worker on a thread of its own, runs one
// collection cycle at once and then one per tick, and returns after the
// shutdown line once the run context is cancelled. Everything but the task
// worker runs on the calling (main) thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/run_config.h"
#include "collector/disk/statfs_helper.h"
#include "collector/section.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/logger.h"
#include "reporter/http/reporter.h"

namespace vantu::agent {

// The policy path and state directory of the environment:
// VANTU_ALLOWED_SIGNERS when set and not empty (else the default path; a
// named policy must exist), VANTU_REVOKED_KEYS likewise for the revocation
// list, VANTU_SSH_KEYGEN for the ssh-keygen to run, and the first entry of
// STATE_DIRECTORY, which systemd sets for StateDirectory=.
void SigningFromEnvironment(RunConfig& config);

// The objects one collection cycle uses, kept for the whole run: the
// report's sections (collector::MakeSections) and the reporter.
class Collection {
 public:
  // The logger and the clock (that of the reporter's pauses) must outlive
  // the collection. The disk section's statfs calls go through `statfs`
  // when one is given, else they are made directly.
  Collection(const RunConfig& config, Logger& logger, const Clock& clock = SystemClock(),
             std::shared_ptr<collector::StatFSHelper> statfs = nullptr);

  // One cycle: collect the sections in order (a failed section is logged
  // and left empty), send the report, log the outcome. Never fails.
  void CollectAndReport(const Context& ctx);

 private:
  std::string hostname_;
  Logger& logger_;
  collector::Sections sections_;
  reporter::Reporter reporter_;
};

// The whole run; returns after shutdown. When the process cannot be set up
// (the signal descriptor, its wake-up descriptor or thread, the timer thread
// that keeps every deadline, the statfs helper process, the task worker's
// thread) it returns at once, before any cycle, with kUnavailable "无法设置
// 信号处理: signalfd: too many open files", "无法启动定时线程:
// pthread_create: …", "无法启动磁盘查询进程: fork: …" or "无法启动任务线程:
// pthread_create: …"; with "无法加载任务签名策略: …" when the policy file
// exists (or was named) but cannot be read, is not in a trusted place or does
// not check, or likewise the revocation list; an interval below 1 s gives kInvalidArgument
// "上报间隔无效: ticker: non-positive period". Requires BlockShutdownSignals() to have been called
// before any thread was started.
[[nodiscard]] std::expected<void, Error> Run(const RunConfig& config, Logger& logger);

}  // namespace vantu::agent
