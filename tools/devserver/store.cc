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
  }
  return "unknown";
}

Store::Store(size_t historyLimit) : historyLimit_(historyLimit == 0 ? 1 : historyLimit) {}

void Store::AddReport(model::Report report, Clock::time_point now) {
  std::lock_guard lock(mu_);
  HostEntry& host = hosts_[report.Hostname];
  host.history.push_back(StoredReport{std::move(report), now});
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
  // A result for a task still queued (an agent answering a task it was never
  // handed) also takes it off the queue, so it is not handed out again.
  if (task.State == TaskState::kPending) {
    auto queue = pending_.find(task.Hostname);
    if (queue != pending_.end()) {
      std::erase(queue->second, taskID);
      if (queue->second.empty()) {
        pending_.erase(queue);
      }
    }
  }
  task.State = TaskState::kDone;
  task.DoneAt = now;
  task.Result = std::move(result);
  return {};
}

std::vector<HostSnapshot> Store::Hosts() const {
  std::lock_guard lock(mu_);
  std::vector<HostSnapshot> out;
  out.reserve(hosts_.size());
  for (const auto& [name, host] : hosts_) {
    out.push_back(HostSnapshot{name, {host.history.begin(), host.history.end()}, host.lastPollAt});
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

}  // namespace vantu::devserver
