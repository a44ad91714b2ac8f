// store.h: the development backend's in-memory state.
//
// Holds, per host name, a bounded history of received reports, the number of
// reports ever received, the agent version its last report named and the
// time of the last poll; at most kMaxHosts host names; the queue of tasks
// waiting for each host (first in, first out); every task with its state and,
// once it came back, its result; and, per host and state, how many tasks
// entered that state, and how many tasks ended with each final status. Task ids are "t-1", "t-2",
// ... in the order tasks were queued.
//
// Thread-safe: every operation takes one lock, so concurrent HTTP handlers see
// consistent snapshots. Nothing is persisted.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/report.h"
#include "platform/error.h"
#include "platform/mutex.h"

namespace vantu::server {

using Clock = std::chrono::system_clock;

struct StoredReport {
  model::Report Report;
  Clock::time_point ReceivedAt;
};

// One host as the dashboard and the operator API show it.
struct HostSnapshot {
  std::string Hostname;
  std::vector<StoredReport> History;  // oldest first; empty when the host only polled
  uint64_t ReportsReceived = 0;       // since the server started; History keeps the last few
  std::optional<Clock::time_point> LastPollAt;
  // The gap between the receipt of its last two reports; absent before the second.
  std::optional<Clock::duration> ReportInterval;
  std::string AgentVersion;  // from its last report's User-Agent; empty when unknown
};

// A task is pending until an agent's poll takes it (dispatched) or the
// operator cancels it; its result makes it done.
enum class TaskState { kPending, kDispatched, kDone, kCancelled };

// "pending", "dispatched", "done" or "cancelled".
std::string_view TaskStateName(TaskState state);

struct TaskResult {
  int64_t ExitCode = 0;
  std::string Output;
  std::string Status;  // as the agent sent it: "success", "failed" or "timeout"
};

// What a signed task carries for its agent to check (the signer's nonce, the
// expiry and the armored signature), each kept and handed on as it came;
// absent in a task queued without them.
struct TaskSigning {
  std::optional<std::string> Nonce;
  std::optional<std::string> Expires;
  std::optional<std::string> Signature;
};

struct TaskRecord {
  std::string TaskID;
  std::string Hostname;
  std::string Type;
  std::string Command;
  int64_t Timeout = 0;
  TaskSigning Signing;
  TaskState State = TaskState::kPending;
  Clock::time_point CreatedAt;
  std::optional<Clock::time_point> DispatchedAt;
  std::optional<Clock::time_point> DoneAt;
  std::optional<Clock::time_point> CancelledAt;
  std::optional<TaskResult> Result;
};

// How many tasks of one host entered one state since the server started
// (a task queued counts under kPending).
struct TaskCount {
  std::string Hostname;
  TaskState State = TaskState::kPending;
  uint64_t Count = 0;
};

// How many tasks of one host ended with one final status since the
// server started: a result's "success", "failed" or "timeout" ("other"
// for any other text), or "cancelled".
struct FinishedCount {
  std::string Hostname;
  std::string Status;
  uint64_t Count = 0;
};

struct NewTask {
  std::string Hostname;
  std::string Type;
  std::string Command;
  int64_t Timeout = 0;
  TaskSigning Signing{};
};

class Store {
 public:
  static constexpr size_t kDefaultHistory = 360;
  static constexpr size_t kMaxHosts = 10'000;
  // What a result that was too large to keep is recorded as.
  static constexpr char kResultTooLarge[] = "result larger than the server keeps";

  explicit Store(size_t historyLimit = kDefaultHistory);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Appends a report to its host's history, dropping the oldest entry once
  // the history holds historyLimit reports; `agentVersion` replaces the
  // host's. kFailedPrecondition when the host is new and kMaxHosts are kept.
  [[nodiscard]] std::expected<void, Error> AddReport(model::Report report, Clock::time_point now,
                                                     std::string agentVersion = {});

  // Queues a task for its host and returns the new task's id.
  std::string QueueTask(NewTask task, Clock::time_point now);

  // Hands out every task pending for `hostname`, oldest first, and marks them
  // dispatched; records the poll time. Empty when none waits.
  // kFailedPrecondition when the host is new and kMaxHosts are kept.
  [[nodiscard]] std::expected<std::vector<TaskRecord>, Error> TakePending(
      const std::string& hostname, Clock::time_point now);

  // Records the result of a task and marks it done. A repeated result
  // replaces the earlier one. kNotFound when no task has that id,
  // kFailedPrecondition when it was cancelled.
  [[nodiscard]] std::expected<void, Error> CompleteTask(const std::string& taskID,
                                                        TaskResult result, Clock::time_point now);
  // Records that the task's result came back too large to keep: done, exit
  // code -1, status "failed", kResultTooLarge as its output. A task already
  // done keeps its result. Errors as CompleteTask's.
  [[nodiscard]] std::expected<void, Error> FailTooLarge(const std::string& taskID,
                                                        Clock::time_point now);

  // Takes a pending task off its host's queue for good, so no poll hands it
  // out. kNotFound when no task has that id; kFailedPrecondition ("task t-1
  // is dispatched") once it left the pending state.
  [[nodiscard]] std::expected<void, Error> CancelTask(const std::string& taskID,
                                                      Clock::time_point now);

  // Hosts in name order.
  std::vector<HostSnapshot> Hosts() const;
  std::optional<TaskRecord> Task(const std::string& taskID) const;
  // The most recently queued tasks, newest first, at most `limit`.
  std::vector<TaskRecord> RecentTasks(size_t limit) const;
  // Every (host, state) pair that has a count, in host name order.
  std::vector<TaskCount> TaskCounts() const;
  // Every (host, final status) pair that has a count, in host name order.
  std::vector<FinishedCount> FinishedCounts() const;
  // Tasks waiting for each host that has any, in host name order.
  std::vector<std::pair<std::string, size_t>> PendingCounts() const;

 private:
  struct HostEntry {
    std::deque<StoredReport> history;
    uint64_t reportsReceived = 0;
    std::optional<Clock::time_point> lastPollAt;
    std::optional<Clock::duration> reportInterval;
    std::string agentVersion;
  };

  // The entry of `hostname`, made when there is room.
  std::expected<HostEntry*, Error> host(const std::string& hostname) REQUIRES(mu_);
  // CompleteTask's work; a task already done keeps its result unless
  // replaceDone.
  std::expected<void, Error> complete(const std::string& taskID, TaskResult result,
                                      Clock::time_point now, bool replaceDone) REQUIRES(mu_);
  void dequeue(const TaskRecord& task) REQUIRES(mu_);
  void countFinished(const TaskRecord& task) REQUIRES(mu_);

  size_t historyLimit_;
  mutable Mutex mu_;
  std::map<std::string, HostEntry> hosts_ GUARDED_BY(mu_);
  // host name -> task ids
  std::map<std::string, std::deque<std::string>> pending_ GUARDED_BY(mu_);
  std::map<std::string, TaskRecord> tasks_ GUARDED_BY(mu_);
  std::vector<std::string> taskOrder_ GUARDED_BY(mu_);  // ids in the order they were queued
  std::map<std::pair<std::string, TaskState>, uint64_t> taskCounts_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, std::string>, uint64_t> finishedCounts_ GUARDED_BY(mu_);
  uint64_t nextID_ GUARDED_BY(mu_) = 1;
};

}  // namespace vantu::server
