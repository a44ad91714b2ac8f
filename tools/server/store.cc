#include "store.h"

#include <utility>

namespace vantu::server {

std::string_view TaskStateName(TaskState state) {
  switch (state) {
    case TaskState::kPending:
      return "pending";
    case TaskState::kDispatched:
      return "dispatched";
    case TaskState::kDone:
      return "done";
    case TaskState::kCancelled:
      return "cancelled";
  }
  return "unknown";
}

Store::Store(size_t historyLimit) : historyLimit_(historyLimit == 0 ? 1 : historyLimit) {}

std::expected<Store::HostEntry*, Error> Store::host(const std::string& hostname) {
  auto it = hosts_.find(hostname);
  if (it != hosts_.end()) {
    return &it->second;
  }
  if (hosts_.size() >= kMaxHosts) {
    return std::unexpected(
        Error(ErrorCode::kFailedPrecondition,
              "the server keeps at most " + std::to_string(kMaxHosts) + " hosts"));
  }
  return &hosts_[hostname];
}

std::expected<void, Error> Store::AddReport(model::Report report, Clock::time_point now,
                                            std::string agentVersion) {
  MutexLock lock(mu_);
  auto entry = host(report.Hostname);
  if (!entry) {
    return std::unexpected(entry.error());
  }
  HostEntry& h = **entry;
  if (!h.history.empty()) {
    h.reportInterval = now - h.history.back().ReceivedAt;
  }
  h.history.push_back(StoredReport{std::move(report), now});
  h.agentVersion = std::move(agentVersion);
  ++h.reportsReceived;
  while (h.history.size() > historyLimit_) {
    h.history.pop_front();
  }
  return {};
}

std::string Store::QueueTask(NewTask task, Clock::time_point now) {
  MutexLock lock(mu_);
  std::string id = "t-" + std::to_string(nextID_++);
  TaskRecord record;
  record.TaskID = id;
  record.Hostname = std::move(task.Hostname);
  record.Type = std::move(task.Type);
  record.Command = std::move(task.Command);
  record.Timeout = task.Timeout;
  record.Signing = std::move(task.Signing);
  record.CreatedAt = now;
  pending_[record.Hostname].push_back(id);
  ++taskCounts_[{record.Hostname, TaskState::kPending}];
  tasks_.emplace(id, std::move(record));
  taskOrder_.push_back(id);
  return id;
}

std::expected<std::vector<TaskRecord>, Error> Store::TakePending(const std::string& hostname,
                                                                 Clock::time_point now) {
  MutexLock lock(mu_);
  auto entry = host(hostname);
  if (!entry) {
    return std::unexpected(entry.error());
  }
  (*entry)->lastPollAt = now;
  std::vector<TaskRecord> out;
  auto it = pending_.find(hostname);
  if (it == pending_.end()) {
    return out;
  }
  for (const std::string& id : it->second) {
    TaskRecord& task = tasks_.at(id);
    task.State = TaskState::kDispatched;
    task.DispatchedAt = now;
    ++taskCounts_[{hostname, TaskState::kDispatched}];
    out.push_back(task);
  }
  pending_.erase(it);
  return out;
}

std::expected<void, Error> Store::CompleteTask(const std::string& taskID, TaskResult result,
                                               Clock::time_point now) {
  MutexLock lock(mu_);
  return complete(taskID, std::move(result), now, true);
}

std::expected<void, Error> Store::complete(const std::string& taskID, TaskResult result,
                                           Clock::time_point now, bool replaceDone) {
  auto it = tasks_.find(taskID);
  if (it == tasks_.end()) {
    return std::unexpected(Error(ErrorCode::kNotFound, "unknown task " + taskID));
  }
  TaskRecord& task = it->second;
  if (task.State == TaskState::kCancelled) {
    return std::unexpected(
        Error(ErrorCode::kFailedPrecondition, "task " + taskID + " was cancelled"));
  }
  // A result for a task still queued (an agent answering a task it was never
  // handed) also takes it off the queue, so it is not handed out again.
  if (task.State == TaskState::kPending) {
    dequeue(task);
  }
  bool first = task.State != TaskState::kDone;
  if (!first && !replaceDone) {
    return {};
  }
  task.State = TaskState::kDone;
  task.DoneAt = now;
  task.Result = std::move(result);
  if (first) {
    ++taskCounts_[{task.Hostname, TaskState::kDone}];
    countFinished(task);
  }
  return {};
}

std::expected<void, Error> Store::FailTooLarge(const std::string& taskID, Clock::time_point now) {
  MutexLock lock(mu_);
  return complete(taskID, TaskResult{-1, kResultTooLarge, "failed"}, now, false);
}

void Store::countFinished(const TaskRecord& task) {
  std::string status = "other";
  if (task.State == TaskState::kCancelled) {
    status = "cancelled";
  } else if (task.Result && (task.Result->Status == "success" || task.Result->Status == "failed" ||
                             task.Result->Status == "timeout")) {
    status = task.Result->Status;
  }
  ++finishedCounts_[{task.Hostname, status}];
}

std::expected<void, Error> Store::CancelTask(const std::string& taskID, Clock::time_point now) {
  MutexLock lock(mu_);
  auto it = tasks_.find(taskID);
  if (it == tasks_.end()) {
    return std::unexpected(Error(ErrorCode::kNotFound, "unknown task " + taskID));
  }
  TaskRecord& task = it->second;
  if (task.State != TaskState::kPending) {
    return std::unexpected(
        Error(ErrorCode::kFailedPrecondition,
              "task " + taskID + " is " + std::string(TaskStateName(task.State))));
  }
  dequeue(task);
  task.State = TaskState::kCancelled;
  task.CancelledAt = now;
  ++taskCounts_[{task.Hostname, TaskState::kCancelled}];
  countFinished(task);
  return {};
}

void Store::dequeue(const TaskRecord& task) {
  auto queue = pending_.find(task.Hostname);
  if (queue != pending_.end()) {
    std::erase(queue->second, task.TaskID);
    if (queue->second.empty()) {
      pending_.erase(queue);
    }
  }
}

std::vector<HostSnapshot> Store::Hosts() const {
  MutexLock lock(mu_);
  std::vector<HostSnapshot> out;
  out.reserve(hosts_.size());
  for (const auto& [name, host] : hosts_) {
    out.push_back(HostSnapshot{name,
                               {host.history.begin(), host.history.end()},
                               host.reportsReceived,
                               host.lastPollAt,
                               host.reportInterval,
                               host.agentVersion});
  }
  return out;
}

std::optional<TaskRecord> Store::Task(const std::string& taskID) const {
  MutexLock lock(mu_);
  auto it = tasks_.find(taskID);
  if (it == tasks_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<TaskRecord> Store::RecentTasks(size_t limit) const {
  MutexLock lock(mu_);
  std::vector<TaskRecord> out;
  for (auto it = taskOrder_.rbegin(); it != taskOrder_.rend() && out.size() < limit; ++it) {
    out.push_back(tasks_.at(*it));
  }
  return out;
}

std::vector<TaskCount> Store::TaskCounts() const {
  MutexLock lock(mu_);
  std::vector<TaskCount> out;
  out.reserve(taskCounts_.size());
  for (const auto& [key, count] : taskCounts_) {
    out.push_back(TaskCount{key.first, key.second, count});
  }
  return out;
}

std::vector<FinishedCount> Store::FinishedCounts() const {
  MutexLock lock(mu_);
  std::vector<FinishedCount> out;
  out.reserve(finishedCounts_.size());
  for (const auto& [key, count] : finishedCounts_) {
    out.push_back(FinishedCount{key.first, key.second, count});
  }
  return out;
}

std::vector<std::pair<std::string, size_t>> Store::PendingCounts() const {
  MutexLock lock(mu_);
  std::vector<std::pair<std::string, size_t>> out;
  out.reserve(pending_.size());
  for (const auto& [hostname, ids] : pending_) {
    out.emplace_back(hostname, ids.size());
  }
  return out;
}

}  // namespace vantu::server
