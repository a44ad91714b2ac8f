// task_worker.h: the agent's second activity, on a thread of its own.
//
// TaskLoop polls the backend at once and then every 5 s (the phase is fixed
// when the first poll has finished), runs the pending tasks one after another
// and sends each result back before the next task starts. Polls never
// overlap: a tick that falls due during a long poll is taken when it ends.
// During shutdown nothing more is logged.
//
// In signed mode (a gate is given) each task first passes the gate: a
// refused task is not started, its result (exit code -1, status "failed",
// the output "任务签名拒绝: <reason>") is sent as any other, and one line
// logs the refusal; an admitted task's line names the signer's principal.
#pragma once

#include <chrono>

#include "platform/context.h"
#include "platform/logger.h"
#include "task/client/client.h"
#include "task/executor/executor.h"
#include "task/signing/task_gate.h"

namespace vantu::agent {

inline constexpr std::chrono::seconds kPollPeriod{5};

// One poll and everything it starts; logs its own failures. `gate` is null
// outside signed mode.
void PollAndRun(task::Client& client, task::Executor& executor, Logger& logger, const Context& ctx,
                signing::TaskGate* gate = nullptr);

// Returns when ctx is cancelled. A period of zero or less is refused after the
// first poll: "任务轮询已停止: ticker: non-positive period" is logged and the
// loop returns.
void TaskLoop(task::Client& client, task::Executor& executor, Logger& logger, const Context& ctx,
              std::chrono::milliseconds period = kPollPeriod, signing::TaskGate* gate = nullptr);

}  // namespace vantu::agent
