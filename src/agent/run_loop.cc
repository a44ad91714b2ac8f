#include "agent/run_loop.h"

#include <chrono>
#include <cstdlib>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

#include "agent/task_worker.h"
#include "collector/collection.h"
#include "platform/error.h"
#include "platform/signals.h"
#include "platform/ticker.h"
#include "platform/time_format.h"
#include "task/signing/task_gate.h"

namespace vantu::agent {

Collection::Collection(const RunConfig& config, Logger& logger, const Clock& clock,
                       std::shared_ptr<collector::StatFSHelper> statfs)
    : hostname_(config.hostname),
      logger_(logger),
      sections_(collector::MakeSections({.procRoot = config.procRoot,
                                         .listenSockets = config.listenSockets,
                                         .statfs = std::move(statfs)})),
      reporter_(config.server, config.token, logger, http::Client(), clock) {}

void Collection::CollectAndReport(const Context& ctx) {
  auto collected = collector::CollectReport(
      hostname_, FormatRFC3339(std::chrono::system_clock::now()), sections_, ctx);
  for (const auto& failure : collected.failures) logger_.Print(failure.line);
  const model::Report& report = collected.report;

  if (auto sent = reporter_.Send(ctx, report); !sent) {
    logger_.Printf("上报失败: {}", sent.error().Message());
    return;
  }
  logger_.Printf("上报成功: cpu={:.2f}% mem={:.2f}% disks={} ports={}", report.cpu.usagePercent,
                 report.memory.usagePercent, report.disks ? report.disks->size() : 0,
                 report.ports ? report.ports->size() : 0);
}

void SigningFromEnvironment(RunConfig& config) {
  // Set but empty is unset, as for STATE_DIRECTORY.
  auto named = [](std::string_view variable) -> const char* {
    const char* v = std::getenv(std::string(variable).c_str());
    return v != nullptr && *v != '\0' ? v : nullptr;
  };
  if (const char* p = named(signing::kAllowedSignersVariable)) {
    config.allowedSigners = p;
    config.allowedSignersNamed = true;
  }
  if (const char* p = named(signing::kRevokedKeysVariable)) {
    config.revokedKeys = p;
    config.revokedKeysNamed = true;
  }
  if (const char* p = named(signing::kSshKeygenVariable)) config.sshKeygen = p;
  if (const char* d = std::getenv("STATE_DIRECTORY"); d && *d) {
    std::string_view dirs(d);
    config.stateDirectory = std::string(dirs.substr(0, dirs.find(':')));
  }
}

std::expected<void, Error> Run(const RunConfig& config, Logger& logger) {
  // What an earlier run's checks left in the agent's own runtime directory.
  if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime && *runtime) {
    signing::RemoveLeftoverCheckDirectories(signing::CheckDirectoryBase());
  }
  auto gate = signing::TaskGate::Open(config.allowedSigners, config.stateDirectory, config.hostname,
                                      signing::Verifier(config.sshKeygen),
                                      {.policyRequired = config.allowedSignersNamed,
                                       .revokedKeys = config.revokedKeys,
                                       .revokedKeysRequired = config.revokedKeysNamed});
  if (!gate) return std::unexpected(Error::Wrap("无法加载任务签名策略", gate.error()));
  if (*gate) {
    logger.Printf("任务签名校验已启用: allowed_signers={}", config.allowedSigners.string());
    if (const auto& broken = (*gate)->StateError()) {
      logger.Printf("任务签名 nonce 记录文件异常，签名任务将被拒绝直至修复: {}", broken->Message());
    }
  }
  const bool unsignedMode = !*gate;

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto signals = SignalCanceller::Start(cancel);
  if (!signals) return std::unexpected(Error::Wrap("无法设置信号处理", signals.error()));
  // Every task's time limit is kept by this one thread: started here, a run
  // that cannot have it does not start, and no task needs a thread of its own.
  if (auto timer = Context::StartTimer(); !timer) {
    return std::unexpected(Error::Wrap("无法启动定时线程", timer.error()));
  }
  // statfs runs in a process of its own, where a file system that never
  // answers holds up neither the cycle nor the exit.
  auto statfs = collector::StatFSHelper::Start();
  if (!statfs) return std::unexpected(Error::Wrap("无法启动磁盘查询进程", statfs.error()));
  Collection collection(config, logger, SystemClock(), std::move(*statfs));

  auto shutdown = [&logger, &signals] {
    logger.Print("收到退出信号，Agent 正在关闭...");
    // Seeing the end does not mean its callbacks have run; they run on the
    // signal thread, so joining it here means the kill of a running task's
    // shell has been sent before the process exits. The signals stay blocked:
    // more of them, however many, cannot turn this exit into a death by signal.
    (*signals)->Stop();
  };

  // Hosts started together (booted, or upgraded by one task) would report
  // and poll in the same instant for good: a random wait below the splay
  // spreads them, and the ticker, started after it, keeps the new phase.
  if (config.splaySeconds > 0) {
    std::uniform_int_distribution<int64_t> below(0,
                                                 config.splaySeconds * int64_t{1'000'000'000} - 1);
    std::random_device random;
    if (ctx.WaitFor(std::chrono::nanoseconds(below(random)))) {
      shutdown();
      return {};
    }
  }

  auto ticker = Ticker::New(std::chrono::seconds(config.intervalSeconds));
  if (!ticker) return std::unexpected(Error::Wrap("上报间隔无效", ticker.error()));

  // The worker owns its client and executor. It is not waited for at exit:
  // the cancellation ends whatever it is doing, and the process exits after
  // the shutdown line without joining it.
  try {
    std::thread([&logger, ctx = ctx, config, gate = std::move(*gate)]() mutable {
      task::Client client(config.server, config.token, config.hostname, http::Client());
      task::Executor executor(logger, config.taskOutputMaxBytes);
      TaskLoop(client, executor, logger, ctx, kPollPeriod, gate ? &*gate : nullptr);
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(
        Error::Wrap("无法启动任务线程", Error::FromErrno("pthread_create", e.code().value())));
  }

  // Once set up: which mode the agent runs in, for the journal.
  if (unsignedMode) {
    logger.Printf("未启用任务签名校验: allowed_signers={} 不存在", config.allowedSigners.string());
  }
  collection.CollectAndReport(ctx);
  while (ticker->Wait(ctx)) collection.CollectAndReport(ctx);

  shutdown();
  return {};
}

}  // namespace vantu::agent
