#include "store.h"

#include <utility>

namespace vantu::devserver {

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

void Store::AddReport(model::Report report, Clock::time_point now) {
  std::lock_guard lock(mu_);
  HostEntry& host = hosts_[report.Hostname];
  host.history.push_back(StoredReport{std::move(report), now});
  ++host.reportsReceived;
  while (host.history.size() > historyLimit_) {
    host.history.pop_front();
  }
}

std::string Store::QueueTask(NewTask task, Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::string id = "t-" + std::to_string(nextID_++);
  TaskRecord record;
  record.TaskID = id;
  record.Hostname = std::move(task.Hostname);
  record.Type = std::move(task.Type);
  record.Command = std::move(task.Command);
  record.Timeout = task.Timeout;
  record.CreatedAt = now;
  pending_[record.Hostname].push_back(id);
  ++taskCounts_[{record.Hostname, TaskState::kPending}];
  tasks_.emplace(id, std::move(record));
  taskOrder_.push_back(id);
  return id;
}

std::vector<TaskRecord> Store::TakePending(const std::string& hostname, Clock::time_point now) {
  std::lock_guard lock(mu_);
  hosts_[hostname].lastPollAt = now;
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
  std::lock_guard lock(mu_);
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
  if (task.State != TaskState::kDone) {
    ++taskCounts_[{task.Hostname, TaskState::kDone}];
  }
  task.State = TaskState::kDone;
  task.DoneAt = now;
  task.Result = std::move(result);
  return {};
}

std::expected<void, Error> Store::CancelTask(const std::string& taskID, Clock::time_point now) {
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  std::vector<HostSnapshot> out;
  out.reserve(hosts_.size());
  for (const auto& [name, host] : hosts_) {
    out.push_back(HostSnapshot{
        name, {host.history.begin(), host.history.end()}, host.reportsReceived, host.lastPollAt});
  }
  return out;
}

std::optional<TaskRecord> Store::Task(const std::string& taskID) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(taskID);
  if (it == tasks_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<TaskRecord> Store::RecentTasks(size_t limit) const {
  std::lock_guard lock(mu_);
  std::vector<TaskRecord> out;
  for (auto it = taskOrder_.rbegin(); it != taskOrder_.rend() && out.size() < limit; ++it) {
    out.push_back(tasks_.at(*it));
  }
  return out;
}

std::vector<TaskCount> Store::TaskCounts() const {
  std::lock_guard lock(mu_);
  std::vector<TaskCount> out;
  out.reserve(taskCounts_.size());
  for (const auto& [key, count] : taskCounts_) {
    out.push_back(TaskCount{key.first, key.second, count});
  }
  return out;
}

}  // namespace vantu::devserver
