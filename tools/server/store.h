// store.h: what vantu-server keeps, behind one interface with two engines.
//
//   auto store = OpenStore("sqlite:/var/lib/vantu-server/vantu.db", {});
//   auto store = OpenStore("postgres://vantu@db.example/vantu", {});
//
// OpenStore applies the schema's numbered migrations (a `schema_version`
// row says which ran) and refuses a database whose schema is newer than this
// program. SQLite (one file in WAL mode) is for one server process;
// PostgreSQL for one or several processes on one database. Every call is
// thread-safe and, unless said otherwise, one transaction: what it changes
// is all there or none of it, also for another process on the same
// database.
//
// What is kept, and survives a restart:
//   - hosts: the last full report of each, when it arrived, the agent's
//     version, the last poll time (polls are batched in memory and written
//     every StoreOptions::PollFlushEvery, so a crash may lose the last few
//     seconds of them), the number of reports ever received, and a bounded
//     chart history: one small summary per report (time, CPU and memory
//     usage), the last StoreOptions::HistoryLimit of them (360: an hour at
//     the agent's 10 s);
//   - tasks, with every state change and its time, and their results;
//     task ids ("t-1", "t-2", ...) are never reused for the life of the
//     database;
//   - the counters /metrics exports: tasks per host and state entered, tasks
//     per host and final status.
//   - tokens (the SHA-256 of each, never a token), revoked ones included,
//     and the dashboard's sessions (the hash of each id, until it ends);
//   - each task's trail: every state change with who made it and from where
//     (TaskEvent::By), appended to and never changed.
//
// A task's life:
//
//   pending --ClaimPending--> claimed --CommitClaim--------> dispatched --CompleteTask--> done
//      |  <------ReleaseClaim----  |  --claim lifetime (ExpireLeases)-->  |
//      |                           +--CompleteTask---------------------------------------> done
//      +--CancelTask--> cancelled                                         +--ExpireLeases--> lost
//                                        RequeueTask: a new pending copy of a lost task
//
// A claim reserves the pending tasks of a host for one poll answer: no
// other claim, in this process or another, gets them, ever again unless it
// is released. The caller commits it once the answer was written and
// releases it when the client went away. A claim neither committed nor
// released within StoreOptions::ClaimLifetime (its process died, maybe
// after the answer went out) makes its tasks dispatched as of the claim, at
// the next ExpireLeases: they are never handed out a second time, and end
// done with the agent's result or lost with their lease. A result for a
// claimed task, arriving before the commit (at another process behind a
// load balancer, say), is taken as for a dispatched one; a claimed task
// cannot be cancelled ("being handed out"). A dispatched task's lease
// ends its own time limit plus StoreOptions::LeaseGrace after it was dispatched, counting the
// limits of the tasks handed out before it in the same answer (the agent runs them one after
// another); with no time limit there (in it or one before it), its LeaseWithoutLimit. A task whose
// lease ended without a result becomes lost: final, counted under "lost", never handed out again by
// itself. Done, cancelled and lost are final: nothing changes a finished task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/report.h"
#include "platform/error.h"

namespace vantu::server {

using Clock = std::chrono::system_clock;

struct StoredReport {
  model::Report Report;
  Clock::time_point ReceivedAt;
};

// One report as the charts keep it.
struct HistoryPoint {
  Clock::time_point ReceivedAt;
  double CPUPercent = 0;
  double MemoryPercent = 0;
};

// One host as the dashboard, the operator API and /metrics show it.
struct HostSnapshot {
  std::string Hostname;
  std::optional<StoredReport> LastReport;  // absent when the host only polled
  // Oldest first, at most the store's history limit; filled only where asked
  // for (HostQuery::WithHistory, Store::Host).
  std::vector<HistoryPoint> History;
  uint64_t HistoryKept = 0;      // how many summaries the store holds for it
  uint64_t ReportsReceived = 0;  // ever, for this database
  std::optional<Clock::time_point> LastPollAt;
  // The gap between the receipt of its last two reports; absent before the second.
  std::optional<Clock::duration> ReportInterval;
  std::string AgentVersion;  // from its last report's User-Agent; empty when unknown
};

enum class TaskState { kPending, kDispatched, kDone, kCancelled, kLost };

// "pending", "dispatched", "done", "cancelled" or "lost".
std::string_view TaskStateName(TaskState state);
std::optional<TaskState> ParseTaskState(std::string_view name);

struct TaskResult {
  int64_t ExitCode = 0;
  std::string Output;
  std::string Status;  // "success", "failed" or "timeout"
};

// What a signed task carries for its agent to check (the signer's nonce, the
// expiry and the armored signature), each kept and handed on as it came;
// absent in a task queued without them.
struct TaskSigning {
  std::optional<std::string> Nonce;
  std::optional<std::string> Expires;
  std::optional<std::string> Signature;
};

// Who made a change, and from where: the name of the token presented (an
// operator's name, "host:NAME" for a host's token, "fleet-token" for the
// shared token, "anonymous" where the server asks for none) and the
// client's address. Empty for a change the server makes by itself (a lease
// that ran out).
struct Actor {
  std::string Name{};
  std::string From{};
};

// One state change of a task: the state it entered and when; Detail says
// more where there is more ("queued again as t-9"). By says who made it;
// Signature, for a result, what the agent said of the task's signature
// (audit.h).
struct TaskEvent {
  TaskState State = TaskState::kPending;
  Clock::time_point At;
  std::string Detail{};
  Actor By{};
  std::string Signature{};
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
  std::optional<Clock::time_point> LostAt;
  std::optional<TaskResult> Result;
  std::string RequeuedFrom;  // the lost task this one was queued again from
  std::string RequeuedAs;    // the task this lost one was queued again as
  // Every state change, oldest first; filled by Store::Task only.
  std::vector<TaskEvent> Events{};
};

// How many tasks of one host entered one state (a task queued counts under
// kPending).
struct TaskCount {
  std::string Hostname;
  TaskState State = TaskState::kPending;
  uint64_t Count = 0;
};

// How many tasks of one host ended with one final status: a result's
// "success", "failed" or "timeout", "cancelled" or "lost".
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
  Actor QueuedBy{};  // who queued it, recorded with its first state change
};

// Where a report came from besides its body.
struct ReportMeta {
  ReportMeta(Clock::time_point receivedAt, std::string agentVersion = {})  // NOLINT: implicit
      : ReceivedAt(receivedAt), AgentVersion(std::move(agentVersion)) {}
  Clock::time_point ReceivedAt;
  std::string AgentVersion;
};

// The tasks one poll answer carries, reserved for it until committed or
// released. An empty claim (no task) needs neither.
struct Claim {
  std::string ID;
  std::vector<TaskRecord> Tasks;  // oldest first
  Actor By{};                     // the poll's: recorded with the dispatch
};

// Hosts in name order; Filter keeps the names that contain it.
struct HostQuery {
  size_t Offset = 0;
  size_t Limit = SIZE_MAX;
  std::string Filter{};
  bool WithHistory = false;
};

// Tasks newest first; each set field narrows the list.
struct TaskQuery {
  std::string Hostname{};
  std::optional<TaskState> State{};
  size_t Limit = 100;
  std::string Before{};  // only tasks queued before this task id (paging)
};

// The two kinds of token the store keeps (tokens.h issues them): a host's,
// which reports, polls and posts results under its own host name only, and
// an operator's, with a role.
enum class TokenKind { kHost, kOperator };
// What an operator's token may do: kRead the dashboard, the GET API and
// /metrics; kRun also queue, cancel and requeue tasks.
enum class OperatorRole { kRead, kRun };

// A token as the store keeps it: never the token, only its hash.
struct TokenRecord {
  int64_t ID = 0;
  TokenKind Kind = TokenKind::kHost;
  std::string Name;                         // the host name, or the operator's name
  OperatorRole Role = OperatorRole::kRead;  // operators only
  Clock::time_point CreatedAt;
  std::optional<Clock::time_point> RevokedAt{};
};

inline constexpr size_t kDefaultHistory = 360;
inline constexpr size_t kDefaultMaxHosts = 10'000;

struct StoreOptions {
  size_t HistoryLimit = kDefaultHistory;  // chart summaries kept per host
  size_t MaxHosts = kDefaultMaxHosts;     // a report or poll under a new name past it is refused
  std::chrono::seconds LeaseGrace{120};
  std::chrono::seconds LeaseWithoutLimit{24 * 3600};
  std::chrono::seconds ClaimLifetime{60};
  std::chrono::milliseconds PollFlushEvery{5000};
  // When positive, a thread of the store's own expires leases and writes
  // the batched poll times this often, by Now; zero: the caller does
  // (ExpireLeases, Flush).
  std::chrono::milliseconds MaintenanceEvery{0};
  std::function<Clock::time_point()> Now{};  // empty: the system clock
  // Receives a line for what the maintenance thread did or could not do.
  std::function<void(std::string_view line)> Log{};

  // Retention. Finished tasks (their results and state changes) and chart
  // summaries older than this are deleted by Prune, which the maintenance
  // thread runs; zero keeps everything.
  std::chrono::hours Retention{0};
  // A result's output longer than this is kept cut, its first bytes and
  // then kOutputCutMarker; zero keeps every output whole.
  size_t ResultMaxBytes = 0;
};

// The fleet as the dashboard counts it. A host is stale once its last report
// is older than three of its own report intervals (a minute before its
// second report shows the interval).
struct FleetCounts {
  size_t Hosts = 0;
  size_t Reporting = 0;
  size_t Stale = 0;
  size_t NeverReported = 0;  // known only from polls
  size_t TasksPending = 0;
  size_t TasksDispatched = 0;
  size_t TasksLostLastDay = 0;
};

// How FleetHosts orders hosts.
enum class FleetOrder {
  // The hosts that need attention first: the stale ones (longest silent
  // first), then by highest disk use (the fullest disk), then memory use;
  // the hosts that never reported last.
  kAttention,
  // Natural name order: digit runs compare as numbers (h2 before h10).
  kName,
};

struct FleetQuery {
  std::string Filter{};  // keeps the host names that contain it
  FleetOrder Order = FleetOrder::kAttention;
  size_t Offset = 0;
  size_t Limit = 20;
  bool WithHistory = false;
  Clock::time_point Now{};  // the time staleness is judged at
};

struct FleetPage {
  std::vector<HostSnapshot> Hosts;
  size_t Matching = 0;  // hosts the filter keeps, on every page
};

// What one Prune call deleted.
struct PruneCounts {
  size_t Tasks = 0;
  size_t HistoryPoints = 0;
};

class Store {
 public:
  // What a result that was too large to keep is recorded as.
  static constexpr char kResultTooLarge[] = "result larger than the server keeps";
  // What follows the kept start of an output cut at ResultMaxBytes; {} are
  // the bytes kept and the bytes posted.
  static constexpr char kOutputCutMarker[] =
      "\n[vantu-server: output cut here, {} of {} bytes kept]\n";
  static constexpr size_t kDefaultHistory = server::kDefaultHistory;
  static constexpr size_t kMaxHosts = kDefaultMaxHosts;

  virtual ~Store() = default;

  // Replaces the host's last report and appends its summary to the chart
  // history. kFailedPrecondition when the host is new and MaxHosts are kept.
  [[nodiscard]] virtual std::expected<void, Error> AddReport(const model::Report& report,
                                                             const ReportMeta& meta) = 0;
  // Records that `hostname` polled at `now` (batched); a new host is added at
  // once. kFailedPrecondition as AddReport's.
  [[nodiscard]] virtual std::expected<void, Error> RecordPoll(const std::string& hostname,
                                                              Clock::time_point now) = 0;

  // Queues a task for its host and returns the new task's id.
  [[nodiscard]] virtual std::expected<std::string, Error> QueueTask(const NewTask& task,
                                                                    Clock::time_point now) = 0;

  // Reserves every pending task of `hostname` no claim holds, oldest
  // first. Does not record the poll (RecordPoll does).
  [[nodiscard]] virtual std::expected<Claim, Error> ClaimPending(const std::string& hostname,
                                                                 Clock::time_point now) = 0;
  // The answer carrying the claim was written: its tasks become dispatched
  // at `now`. A task a result or the claim's lifetime dispatched already is
  // left as it is.
  [[nodiscard]] virtual std::expected<void, Error> CommitClaim(const Claim& claim,
                                                               Clock::time_point now) = 0;
  // The answer was not written: the claim's tasks are free again.
  [[nodiscard]] virtual std::expected<void, Error> ReleaseClaim(const Claim& claim) = 0;

  // Records the result of a dispatched (or claimed) task: done. kNotFound
  // when no task has that id; kFailedPrecondition when it is neither
  // (pending and unclaimed, or finished: a finished task's result never
  // changes);
  // kInvalidArgument for a status other than success, failed or timeout.
  [[nodiscard]] virtual std::expected<void, Error> CompleteTask(const std::string& taskID,
                                                                const TaskResult& result,
                                                                Clock::time_point now) = 0;
  // Records that a dispatched task's result came back too large to keep:
  // done, exit code -1, status "failed", kResultTooLarge as its output.
  // Errors as CompleteTask's.
  [[nodiscard]] virtual std::expected<void, Error> FailTooLarge(const std::string& taskID,
                                                                Clock::time_point now) = 0;

  // Cancels a pending task no claim holds. kNotFound for an unknown
  // id; kFailedPrecondition ("task t-1 is dispatched") otherwise.
  [[nodiscard]] virtual std::expected<void, Error> CancelTask(const std::string& taskID,
                                                              Clock::time_point now) = 0;
  // Queues a lost task again as it was (signed fields included) under a new
  // id, which it returns; the lost task stays lost and names the new one.
  // kNotFound for an unknown id; kFailedPrecondition unless it is lost and
  // was not queued again already.
  [[nodiscard]] virtual std::expected<std::string, Error> RequeueTask(const std::string& taskID,
                                                                      Clock::time_point now) = 0;
  // Makes dispatched the tasks of claims that ran out before `now`, then
  // marks lost every dispatched task whose lease ended before `now`; returns
  // how many it marked lost. Safe in several processes at once: each row
  // changes once, in the one that locked it.
  [[nodiscard]] virtual std::expected<size_t, Error> ExpireLeases(Clock::time_point now) = 0;
  // Writes the batched poll times now.
  [[nodiscard]] virtual std::expected<void, Error> Flush() = 0;

  [[nodiscard]] virtual std::expected<std::vector<HostSnapshot>, Error> Hosts(
      const HostQuery& query) const = 0;
  // How many hosts the store keeps (that match `filter`).
  [[nodiscard]] virtual std::expected<size_t, Error> HostCount(
      const std::string& filter = {}) const = 0;
  // One host with its chart history; nullopt when unknown.
  [[nodiscard]] virtual std::expected<std::optional<HostSnapshot>, Error> Host(
      const std::string& hostname) const = 0;
  // One task with every state change; nullopt when unknown.
  [[nodiscard]] virtual std::expected<std::optional<TaskRecord>, Error> Task(
      const std::string& taskID) const = 0;
  [[nodiscard]] virtual std::expected<std::vector<TaskRecord>, Error> Tasks(
      const TaskQuery& query) const = 0;
  // Every (host, state) pair that has a count, in host name order.
  [[nodiscard]] virtual std::expected<std::vector<TaskCount>, Error> TaskCounts() const = 0;
  // Every (host, final status) pair that has a count, in host name order.
  [[nodiscard]] virtual std::expected<std::vector<FinishedCount>, Error> FinishedCounts() const = 0;
  // Tasks pending for each host that has any, in host name order.
  [[nodiscard]] virtual std::expected<std::vector<std::pair<std::string, size_t>>, Error>
  PendingCounts() const = 0;

  // ---- The fleet view and retention ----
  // What follows a store keeps indexed per host (the fullest disk, memory
  // use, when the host turns stale, a natural-order key), so that a page of
  // the fleet is a few indexed queries however many hosts there are.

  [[nodiscard]] virtual std::expected<FleetCounts, Error> CountFleet(
      Clock::time_point now) const = 0;
  // One page of hosts in the query's order, with how many match.
  [[nodiscard]] virtual std::expected<FleetPage, Error> FleetHosts(
      const FleetQuery& query) const = 0;
  // Deletes what StoreOptions::Retention no longer keeps at `now`: finished
  // tasks whose end is older, with their state changes, and chart summaries
  // received before it; in transactions of at most `batch` rows, so that
  // reports and polls never wait long, and at most `maxBatches` of them
  // (the next call goes on). Safe while other processes prune the same
  // database. Nothing when Retention is zero.
  [[nodiscard]] virtual std::expected<PruneCounts, Error> Prune(Clock::time_point now,
                                                                size_t batch = 1000,
                                                                size_t maxBatches = 20) = 0;
  // ---- Tokens, operator sessions and the audit trail ----
  // Tokens are kept as their hash (tokens.h), found by it; a revoked token
  // stays as a row, so that the server never falls back to asking for no
  // token once one was issued. The task calls below are the ones above,
  // recording who made the change in the task's trail; the trail is only
  // ever appended to.

  // Keeps a new live token of `kind` for `name`. kFailedPrecondition when
  // that name has a live token of that kind already.
  [[nodiscard]] virtual std::expected<void, Error> AddToken(TokenKind kind, const std::string& name,
                                                            OperatorRole role,
                                                            const std::string& hash,
                                                            Clock::time_point now) = 0;
  // Revokes the live token of `kind` for `name`; false when there is none.
  [[nodiscard]] virtual std::expected<bool, Error> RevokeToken(TokenKind kind,
                                                               const std::string& name,
                                                               Clock::time_point now) = 0;
  // The live token whose hash is `hash`; nullopt for none (or a revoked one).
  [[nodiscard]] virtual std::expected<std::optional<TokenRecord>, Error> FindToken(
      const std::string& hash) const = 0;
  // Every token ever issued, revoked ones included, by kind and name.
  [[nodiscard]] virtual std::expected<std::vector<TokenRecord>, Error> ListTokens() const = 0;
  // True once any token was ever issued.
  [[nodiscard]] virtual std::expected<bool, Error> AnyTokens() const = 0;
  // A dashboard session of an operator's token, kept as the hash of its id
  // until `until`.
  [[nodiscard]] virtual std::expected<void, Error> AddSession(const std::string& hash,
                                                              int64_t tokenID,
                                                              Clock::time_point now,
                                                              Clock::time_point until) = 0;
  // The live operator token of a session that has not ended by `now`.
  [[nodiscard]] virtual std::expected<std::optional<TokenRecord>, Error> FindSession(
      const std::string& hash, Clock::time_point now) const = 0;
  [[nodiscard]] virtual std::expected<void, Error> EndSession(const std::string& hash) = 0;
  // CompleteTask, FailTooLarge, CancelTask and RequeueTask, by `by`.
  [[nodiscard]] virtual std::expected<void, Error> CompleteTaskBy(const std::string& taskID,
                                                                  const TaskResult& result,
                                                                  Clock::time_point now,
                                                                  const Actor& by) = 0;
  [[nodiscard]] virtual std::expected<void, Error> FailTooLargeBy(const std::string& taskID,
                                                                  Clock::time_point now,
                                                                  const Actor& by) = 0;
  [[nodiscard]] virtual std::expected<void, Error> CancelTaskBy(const std::string& taskID,
                                                                Clock::time_point now,
                                                                const Actor& by) = 0;
  [[nodiscard]] virtual std::expected<std::string, Error> RequeueTaskBy(const std::string& taskID,
                                                                        Clock::time_point now,
                                                                        const Actor& by) = 0;

  // Shorthands.
  // RecordPoll, ClaimPending and CommitClaim at once: the tasks are
  // dispatched before the caller sends them.
  [[nodiscard]] std::expected<std::vector<TaskRecord>, Error> TakePending(
      const std::string& hostname, Clock::time_point now);
  // Every host, without chart history.
  [[nodiscard]] std::expected<std::vector<HostSnapshot>, Error> Hosts() const {
    return Hosts(HostQuery{});
  }
  // The most recently queued tasks, newest first, at most `limit`.
  [[nodiscard]] std::expected<std::vector<TaskRecord>, Error> RecentTasks(size_t limit) const {
    return Tasks(TaskQuery{.Limit = limit});
  }
};

// Opens the store `url` names: "sqlite:PATH" (the file is made when missing)
// or "postgres://..." / "postgresql://..." (libpq's connection URI), and
// brings its schema up to date. kInvalidArgument for another form;
// kUnavailable when the database cannot be reached or opened;
// kFailedPrecondition for a schema newer than this program knows.
[[nodiscard]] std::expected<std::unique_ptr<Store>, Error> OpenStore(std::string_view url,
                                                                     StoreOptions options = {});

// The schema version this program brings a database to.
int CurrentSchemaVersion();

}  // namespace vantu::server
