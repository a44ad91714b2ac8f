#include "task/executor/executor.h"

#include <chrono>
#include <limits>
#include <string>

#include "platform/text.h"

namespace vantu::task {
namespace {

constexpr std::string_view kStatusSuccess = "success";
constexpr std::string_view kStatusFailed = "failed";
constexpr std::string_view kStatusTimeout = "timeout";

// Releases the limit context on every path out of a run.
class ReleaseGuard {
 public:
  explicit ReleaseGuard(Context::CancelFunc release) : release_(std::move(release)) {}
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  ~ReleaseGuard() {
    if (release_) release_();
  }

 private:
  Context::CancelFunc release_;
};

}  // namespace

std::pair<Context, Context::CancelFunc> WithTimeout(const Context& ctx, int64_t seconds) {
  auto none = std::pair<Context, Context::CancelFunc>(ctx, [] {});
  if (seconds <= 0) return none;
  // A limit whose nanosecond count, or deadline on the monotonic clock, would
  // overflow lies centuries ahead: treat it as none rather than let the
  // arithmetic wrap into an immediate timeout.
  using Rep = Context::Clock::duration::rep;
  constexpr Rep kNanosPerSecond = 1'000'000'000;
  if (seconds > std::numeric_limits<Rep>::max() / kNanosPerSecond) return none;
  auto limit = std::chrono::duration_cast<Context::Clock::duration>(std::chrono::seconds(seconds));
  if (limit >= Context::Clock::time_point::max() - Context::Clock::now()) return none;
  return Context::WithTimeout(ctx, limit);
}

int64_t ExitCode(const process::Outcome& outcome) {
  if (outcome.error || !outcome.exitStatus) return -1;
  return *outcome.exitStatus;
}

Result Executor::ExecuteTask(const Context& ctx, const Task& task) {
  process::Command command;
  if (task.type == "script") {
    command = {.program = "bash", .args = {}, .stdinData = task.command};
  } else if (task.type == "command") {
    command = {.program = "sh", .args = {"-c", task.command}, .stdinData = std::nullopt};
  } else {
    std::string message = "未知的任务类型: " + Quote(task.type);
    logger_->Printf("任务 {} 类型非法: {}", QuoteUnlessPrintable(task.taskId), Quote(task.type));
    return {task.taskId, -1, std::move(message), std::string(kStatusFailed)};
  }

  command.outputLimitBytes = outputMaxBytes_;

  auto [limit, release] = WithTimeout(ctx, task.timeout);
  ReleaseGuard guard(release);

  auto start = std::chrono::steady_clock::now();
  process::Outcome outcome = process::Run(limit, command);
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start);

  // The cap stopped the shell, whatever the time limit did after it.
  if (outcome.outputLimitReached) {
    logger_->Printf("任务 {} 输出超过上限（{}B），已终止", QuoteUnlessPrintable(task.taskId),
                    outputMaxBytes_);
    return {task.taskId, -1, std::move(outcome.output), std::string(kStatusFailed)};
  }
  // Checked before the release, which would end the limit context itself.
  if (auto err = limit.Err(); err && err->Is(DeadlineExceeded())) {
    logger_->Printf("任务 {} 执行超时（{}s）", QuoteUnlessPrintable(task.taskId), task.timeout);
    // In the output's own buffer: it comes with kOutputSpareBytes of spare
    // capacity at its end, more than this line takes, so the insert moves
    // every byte of the output along within that buffer rather than
    // allocating a second one as large as the output.
    std::string message = std::move(outcome.output);
    message.insert(0, fmt::format("任务执行超时（{}s），已输出:\n", task.timeout));
    return {task.taskId, -1, std::move(message), std::string(kStatusTimeout)};
  }

  int64_t code = ExitCode(outcome);
  if (code != 0) {
    logger_->Printf("任务 {} 执行失败 exit={} 耗时={} 输出={}B", QuoteUnlessPrintable(task.taskId),
                    code, FormatDuration(elapsed), outcome.output.size());
    return {task.taskId, code, std::move(outcome.output), std::string(kStatusFailed)};
  }
  logger_->Printf("任务 {} 执行成功 exit=0 耗时={} 输出={}B", QuoteUnlessPrintable(task.taskId),
                  FormatDuration(elapsed), outcome.output.size());
  return {task.taskId, 0, std::move(outcome.output), std::string(kStatusSuccess)};
}

}  // namespace vantu::task
