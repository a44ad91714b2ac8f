// task_worker.h: the agent's second activity, on a thread of its own.
//
// taskLoop polls the backend at once and then every 5 s (the phase is fixed
// when the first poll has finished), runs the pending tasks one after another
// and sends each result back before the next task starts. Polls never
// overlap: a tick that falls due during a long poll is taken when it ends.
// During shutdown nothing more is logged.
#pragma once

#include <chrono>

#include "platform/context.h"
#include "platform/logger.h"
#include "task/client/client.h"
#include "task/executor/executor.h"

namespace vantu::agent {

inline constexpr std::chrono::seconds kPollPeriod{5};

// One poll and everything it starts; logs its own failures.
void pollAndRun(task::Client& client, task::Executor& executor, Logger& logger, const Context& ctx);

// Returns when ctx is cancelled. A period of zero or less is refused after the
// first poll: "任务轮询已停止: ticker: non-positive period" is logged and the
// loop returns.
void taskLoop(task::Client& client, task::Executor& executor, Logger& logger, const Context& ctx,
              std::chrono::milliseconds period = kPollPeriod);

}  // namespace vantu::agent
