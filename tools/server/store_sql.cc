// The store over either engine: every call is one or two statements in one
// transaction, each an indexed lookup or a write of a few rows. Hand-out is
// atomic across processes because a claim is one UPDATE of the pending rows
// no claim holds: a concurrent claim of the same rows waits for the row
// locks (PostgreSQL) or the write lock (SQLite) and then finds them taken.
// A claimed task is never claimed again: a claim that runs out (its process
// died between writing the answer and committing it) makes its tasks
// dispatched, as the agent may have them. Every change of a task names the
// state it expects in its WHERE, so that processes racing for one row (a
// commit in one, a result or a cancel in another, maintenance in each) see
// one winner.
#include "store_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "audit.h"
#include "fleet_store.h"
#include "model/report_json.h"
#include "model/report_keys.h"
#include "platform/mutex.h"

namespace vantu::server::sql {

// Returns the error of `expr` when it failed. Each use has a name of its own
// (they nest: a transaction's work inside the call that runs it).
#define STORE_CONCAT2(a, b) a##b
#define STORE_CONCAT(a, b) STORE_CONCAT2(a, b)
#define STORE_TRY(expr) STORE_TRY_NAMED(expr, STORE_CONCAT(tried_, __COUNTER__))
#define STORE_TRY_NAMED(expr, name)         \
  do {                                      \
    if (auto name = (expr); !name) {        \
      return std::unexpected(name.error()); \
    }                                       \
  } while (0)

int64_t Row::Int(size_t i) const {
  const Value& v = Columns.at(i);
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  return 0;
}

double Row::Real(size_t i) const {
  const Value& v = Columns.at(i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  return 0;
}

std::string Row::Text(size_t i) const {
  const Value& v = Columns.at(i);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  return "";
}

std::optional<int64_t> Row::OptInt(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

std::optional<std::string> Row::OptText(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

namespace {

// ---- Statements ----

enum StatementID {
  kSchemaCreate,
  kSchemaGet,
  kSchemaInsert,
  kSchemaSet,
  kHostFind,
  kHostCountAll,
  kHostCountFilter,
  kHostInsert,
  kHostInsertPoll,
  kHostReport,
  kHistoryPut,
  kHistoryGet,
  kPollSet,
  kHostsList,
  kHostGet,
  kTaskInsert,
  kEventInsert,
  kCounterAdd,
  kPendingAny,
  kClaim,
  kClaimLease,
  kDispatchClaimed,
  kClaimExpire,
  kCommitOne,
  kReleaseOne,
  kTaskState,
  kComplete,
  kCancel,
  kExpire,
  kRequeueMark,
  kRequeueLink,
  kTaskGet,
  kEventsGet,
  kTasksAll,
  kTasksHost,
  kTasksState,
  kTasksHostState,
  kCounters,
  kPendingCounts,
};

#define TASK_COLUMNS                                                                          \
  "id, host, type, command, timeout, nonce, expires, signature, state, created_at, "          \
  "dispatched_at, done_at, cancelled_at, lost_at, exit_code, status, output, requeued_from, " \
  "requeued_as"
#define HOST_COLUMNS                                                                         \
  "id, name, last_report, last_report_at, report_interval, reports_received, last_poll_at, " \
  "agent_version"

const Statement kStatements[] = {
    {kSchemaCreate, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"},
    {kSchemaGet, "SELECT version FROM schema_version"},
    {kSchemaInsert, "INSERT INTO schema_version (version) VALUES ($1)"},
    {kSchemaSet, "UPDATE schema_version SET version = $1"},
    {kHostFind, "SELECT id FROM hosts WHERE name = $1"},
    {kHostCountAll, "SELECT count(*) FROM hosts"},
    {kHostCountFilter, "SELECT count(*) FROM hosts WHERE instr(name, $1) > 0",
     "SELECT count(*) FROM hosts WHERE position(CAST($1 AS BYTEA) in name) > 0"},
    {kHostInsert, "INSERT INTO hosts (name) VALUES ($1) ON CONFLICT (name) DO NOTHING"},
    {kHostInsertPoll,
     "INSERT INTO hosts (name, last_poll_at) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET "
     "last_poll_at = excluded.last_poll_at"},
    // Every expression of a SET reads the row as it was.
    {kHostReport,
     "UPDATE hosts SET last_report = $2, report_interval = $3 - last_report_at, "
     "last_report_at = $3, reports_received = reports_received + 1, agent_version = $4 "
     "WHERE name = $1 RETURNING id, reports_received"},
    {kHistoryPut,
     "INSERT INTO report_history (host_id, slot, seq, received_at, cpu, memory) "
     "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (host_id, slot) DO UPDATE SET "
     "seq = excluded.seq, received_at = excluded.received_at, cpu = excluded.cpu, "
     "memory = excluded.memory"},
    {kHistoryGet,
     "SELECT received_at, cpu, memory FROM report_history WHERE host_id = $1 AND seq > $2 "
     "ORDER BY seq"},
    {kPollSet,
     "UPDATE hosts SET last_poll_at = $2 WHERE name = $1 AND (last_poll_at IS NULL OR "
     "last_poll_at < $2)"},
    {kHostsList,
     "SELECT " HOST_COLUMNS
     " FROM hosts WHERE $1 = '' OR instr(name, $1) > 0 ORDER BY name LIMIT $2 OFFSET $3",
     "SELECT " HOST_COLUMNS
     " FROM hosts WHERE octet_length(CAST($1 AS BYTEA)) = 0 OR position(CAST($1 AS BYTEA) in "
     "name) > 0 ORDER BY name LIMIT $2 OFFSET $3"},
    {kHostGet, "SELECT " HOST_COLUMNS " FROM hosts WHERE name = $1"},
    {kTaskInsert,
     "INSERT INTO tasks (host, type, command, timeout, nonce, expires, signature, state, "
     "created_at, requeued_from) VALUES ($1, $2, $3, $4, $5, $6, $7, 'pending', $8, $9) "
     "RETURNING id"},
    {kEventInsert,
     "INSERT INTO task_events (task_id, at, state, detail, actor, remote, signature) "
     "VALUES ($1, $2, $3, $4, $5, $6, $7)"},
    {kCounterAdd,
     "INSERT INTO task_counters (host, kind, name, count) VALUES ($1, $2, $3, 1) "
     "ON CONFLICT (host, kind, name) DO UPDATE SET count = task_counters.count + 1"},
    {kPendingAny,
     "SELECT 1 FROM tasks WHERE host = $1 AND state = 'pending' AND claim IS NULL LIMIT 1"},
    {kClaim,
     "UPDATE tasks SET claim = $2, claim_until = $3 WHERE host = $1 AND state = 'pending' AND "
     "claim IS NULL RETURNING " TASK_COLUMNS},
    // The lease a claimed task is dispatched under, should its claim run out.
    {kClaimLease, "UPDATE tasks SET lease_seconds = $3 WHERE id = $1 AND claim = $2"},
    // A result for a claimed task: the agent has it, whatever the claim's
    // process did with its answer since.
    {kDispatchClaimed,
     "UPDATE tasks SET state = 'dispatched', dispatched_at = $2, claim = NULL, claim_until = NULL "
     "WHERE id = $1 AND state = 'pending' AND claim IS NOT NULL RETURNING host"},
    // A claim that ran out: dispatched when it was claimed ($2 is the claim
    // lifetime), under the lease the claim gave it. Rows another process's
    // maintenance holds are left to it.
    {kClaimExpire,
     "UPDATE tasks SET state = 'dispatched', dispatched_at = claim_until - $2, claim = NULL, "
     "claim_until = NULL WHERE state = 'pending' AND claim IS NOT NULL AND claim_until < $1 "
     "RETURNING id, host, dispatched_at",
     "UPDATE tasks SET state = 'dispatched', dispatched_at = claim_until - $2, claim = NULL, "
     "claim_until = NULL WHERE id IN (SELECT id FROM tasks WHERE state = 'pending' AND claim IS "
     "NOT NULL AND claim_until < $1 FOR UPDATE SKIP LOCKED) AND state = 'pending' "
     "RETURNING id, host, dispatched_at"},
    {kCommitOne,
     "UPDATE tasks SET state = 'dispatched', dispatched_at = $3, lease_seconds = $4, "
     "claim = NULL, claim_until = NULL WHERE id = $1 AND claim = $2 AND state = 'pending'"},
    {kReleaseOne,
     "UPDATE tasks SET claim = NULL, claim_until = NULL WHERE id = $1 AND claim = $2 AND "
     "state = 'pending'"},
    {kTaskState, "SELECT state, claim_until FROM tasks WHERE id = $1"},
    {kComplete,
     "UPDATE tasks SET state = 'done', done_at = $2, exit_code = $3, status = $4, output = $5 "
     "WHERE id = $1 AND state = 'dispatched' RETURNING host, nonce, expires, signature"},
    {kCancel,
     "UPDATE tasks SET state = 'cancelled', cancelled_at = $2 "
     "WHERE id = $1 AND state = 'pending' AND claim IS NULL RETURNING host"},
    {kExpire,
     "UPDATE tasks SET state = 'lost', lost_at = $1 WHERE state = 'dispatched' AND "
     "((lease_seconds IS NOT NULL AND dispatched_at + lease_seconds * 1000000000 + $2 < $1) OR "
     "(lease_seconds IS NULL AND dispatched_at + $3 < $1)) RETURNING id, host",
     "UPDATE tasks SET state = 'lost', lost_at = $1 WHERE id IN (SELECT id FROM tasks WHERE "
     "state = 'dispatched' AND ((lease_seconds IS NOT NULL AND dispatched_at + lease_seconds * "
     "1000000000 + $2 < $1) OR (lease_seconds IS NULL AND dispatched_at + $3 < $1)) "
     "FOR UPDATE SKIP LOCKED) AND state = 'dispatched' RETURNING id, host"},
    {kRequeueMark,
     "UPDATE tasks SET requeued_as = 0 WHERE id = $1 AND state = 'lost' AND requeued_as IS NULL "
     "RETURNING " TASK_COLUMNS},
    {kRequeueLink, "UPDATE tasks SET requeued_as = $2 WHERE id = $1"},
    {kTaskGet, "SELECT " TASK_COLUMNS " FROM tasks WHERE id = $1"},
    {kEventsGet,
     "SELECT state, at, detail, actor, remote, signature FROM task_events WHERE task_id = $1 "
     "ORDER BY id"},
    {kTasksAll, "SELECT " TASK_COLUMNS " FROM tasks WHERE id < $1 ORDER BY id DESC LIMIT $2"},
    {kTasksHost,
     "SELECT " TASK_COLUMNS " FROM tasks WHERE host = $3 AND id < $1 ORDER BY id DESC LIMIT $2"},
    {kTasksState,
     "SELECT " TASK_COLUMNS " FROM tasks WHERE state = $3 AND id < $1 ORDER BY id DESC LIMIT $2"},
    {kTasksHostState,
     "SELECT " TASK_COLUMNS
     " FROM tasks WHERE host = $3 AND state = $4 AND id < $1 ORDER BY id DESC LIMIT $2"},
    {kCounters, "SELECT host, name, count FROM task_counters WHERE kind = $1"},
    {kPendingCounts, "SELECT host, count(*) FROM tasks WHERE state = 'pending' GROUP BY host"},
};

const Statement& S(StatementID id) { return kStatements[id]; }

// ---- Conversions ----

int64_t nanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Clock::time_point fromNanos(int64_t ns) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

std::optional<Clock::time_point> optTime(const Row& row, size_t i) {
  if (row.IsNull(i)) return std::nullopt;
  return fromNanos(row.Int(i));
}

int64_t clampLimit(size_t n) {
  return n > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
}

Value optValue(const std::optional<std::string>& s) {
  if (!s) return std::monostate{};
  return *s;
}

std::string taskID(int64_t id) { return "t-" + std::to_string(id); }

// The row id of "t-N" as taskID writes it; nullopt for any other text.
std::optional<int64_t> parseTaskID(std::string_view text) {
  if (!text.starts_with("t-")) return std::nullopt;
  std::string_view digits = text.substr(2);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || n <= 0 ||
      std::to_string(n) != digits) {
    return std::nullopt;
  }
  return n;
}

Error notFound(std::string_view id) {
  return Error(ErrorCode::kNotFound, fmt::format("unknown task {}", id));
}

TaskState stateOf(std::string_view name) {
  return ParseTaskState(name).value_or(TaskState::kPending);
}

TaskRecord taskFromRow(const Row& r) {
  TaskRecord t;
  t.TaskID = taskID(r.Int(0));
  t.Hostname = r.Text(1);
  t.Type = r.Text(2);
  t.Command = r.Text(3);
  t.Timeout = r.Int(4);
  t.Signing = {r.OptText(5), r.OptText(6), r.OptText(7)};
  t.State = stateOf(r.Text(8));
  t.CreatedAt = fromNanos(r.Int(9));
  t.DispatchedAt = optTime(r, 10);
  t.DoneAt = optTime(r, 11);
  t.CancelledAt = optTime(r, 12);
  t.LostAt = optTime(r, 13);
  if (!r.IsNull(15)) {
    t.Result = TaskResult{r.Int(14), r.Text(16), r.Text(15)};
  }
  if (auto from = r.OptInt(17)) t.RequeuedFrom = taskID(*from);
  if (auto as = r.OptInt(18); as && *as > 0) t.RequeuedAs = taskID(*as);
  return t;
}

std::string randomClaimID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// A report as model::ToJSON wrote it into the store. It passed the server's
// checks when it came; this only reads it back, whatever those checks are.
std::expected<model::Report, Error> storedReport(const std::string& text) {
  namespace k = model::key;
  using nlohmann::json;
  try {
    json doc = json::parse(text);
    model::Report r;
    auto num = [](const json& obj, std::string_view key) {
      auto it = obj.find(key);
      return it != obj.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    auto integer = [](const json& obj, std::string_view key) {
      auto it = obj.find(key);
      return it != obj.end() && it->is_number() ? it->get<int64_t>() : int64_t{0};
    };
    auto str = [](const json& obj, std::string_view key) {
      auto it = obj.find(key);
      return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    r.hostname = str(doc, k::kHostname);
    r.timestamp = str(doc, k::kTimestamp);
    if (auto cpu = doc.find(k::kCPU); cpu != doc.end() && cpu->is_object()) {
      r.cpu = {num(*cpu, k::kUsagePercent), integer(*cpu, k::kCoreCount), num(*cpu, k::kLoad1),
               num(*cpu, k::kLoad5), num(*cpu, k::kLoad15)};
    }
    if (auto mem = doc.find(k::kMemory); mem != doc.end() && mem->is_object()) {
      r.memory = {num(*mem, k::kTotalGB), num(*mem, k::kUsedGB), num(*mem, k::kCachedGB),
                  num(*mem, k::kUsagePercent)};
    }
    if (auto disks = doc.find(k::kDisks); disks != doc.end() && disks->is_array()) {
      r.disks.emplace();
      for (const json& d : *disks) {
        r.disks->push_back({str(d, k::kMount), str(d, k::kDevice), num(d, k::kTotalGB),
                            num(d, k::kUsedGB), num(d, k::kUsagePercent)});
      }
    }
    if (auto ports = doc.find(k::kPorts); ports != doc.end() && ports->is_array()) {
      r.ports.emplace();
      for (const json& p : *ports) {
        r.ports->push_back(
            {integer(p, k::kPort), str(p, k::kProtocol), str(p, k::kProcess), integer(p, k::kPID)});
      }
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error(ErrorCode::kInternal, e.what()));
  }
}

// The lease of each task of one answer, in seconds past its hand-out (NULL:
// without a limit): the agent runs them one after another, so each one's
// counts the limits of those before it, and a task without a limit makes it
// unbounded from there on.
std::vector<Value> leasesOf(const std::vector<TaskRecord>& tasks) {
  std::vector<Value> out;
  bool bounded = true;
  int64_t lease = 0;
  for (const TaskRecord& t : tasks) {
    if (t.Timeout <= 0) bounded = false;
    lease += bounded ? t.Timeout : 0;
    out.push_back(bounded ? Value(lease) : Value(std::monostate{}));
  }
  return out;
}

bool knownStatus(std::string_view status) {
  return status == "success" || status == "failed" || status == "timeout";
}

// ---- The store ----

class SqlStore final : public Store {
 public:
  SqlStore(std::unique_ptr<Database> db, StoreOptions options)
      : db_(std::move(db)), options_(std::move(options)) {
    if (options_.HistoryLimit == 0) options_.HistoryLimit = 1;
  }

  ~SqlStore() override {
    if (maintenance_.joinable()) {
      {
        MutexLock lock(stopMu_);
        stopping_ = true;
      }
      stopCv_.NotifyAll();
      maintenance_.join();
    }
    (void)Flush();
  }

  std::expected<void, Error> Init() {
    STORE_TRY(migrate());
    STORE_TRY(FleetBackfill(*db_));
    if (options_.MaintenanceEvery.count() > 0) {
      maintenance_ = std::thread([this] { maintain(); });
    }
    return {};
  }

  using Store::Hosts;

  std::expected<void, Error> AddReport(const model::Report& report,
                                       const ReportMeta& meta) override {
    auto body = model::ToJSON(report);
    if (!body) return std::unexpected(body.error());
    int64_t at = nanos(meta.ReceivedAt);
    STORE_TRY(db_->Write([&](Session& s) -> std::expected<void, Error> {
      STORE_TRY(ensureHost(s, report.hostname));
      auto rows = s.Query(S(kHostReport), {report.hostname, *body, at, meta.AgentVersion});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) {
        return std::unexpected(Error(ErrorCode::kInternal, "host row missing"));
      }
      int64_t hostID = rows->front().Int(0);
      int64_t seq = rows->front().Int(1);
      auto limit = static_cast<int64_t>(options_.HistoryLimit);
      auto put = s.Exec(S(kHistoryPut), {hostID, (seq - 1) % limit, seq, at,
                                         report.cpu.usagePercent, report.memory.usagePercent});
      if (!put) return std::unexpected(put.error());
      STORE_TRY(FleetOnReport(s, report));
      return {};
    }));
    remember(report.hostname);
    return {};
  }

  std::expected<void, Error> RecordPoll(const std::string& hostname,
                                        Clock::time_point now) override {
    int64_t at = nanos(now);
    if (!isKnown(hostname)) {
      STORE_TRY(db_->Write([&](Session& s) -> std::expected<void, Error> {
        STORE_TRY(ensureHost(s, hostname));
        auto done = s.Exec(S(kPollSet), {hostname, at});
        if (!done) return std::unexpected(done.error());
        return {};
      }));
      remember(hostname);
      return {};
    }
    bool flush = false;
    {
      MutexLock lock(pollMu_);
      int64_t& kept = polls_[hostname];
      kept = std::max(kept, at);
      auto steady = std::chrono::steady_clock::now();
      if (steady - lastFlush_ >= options_.PollFlushEvery) {
        lastFlush_ = steady;
        flush = true;
      }
    }
    if (flush) return Flush();
    return {};
  }

  std::expected<void, Error> Flush() override {
    MutexLock flushing(flushMu_);
    std::unordered_map<std::string, int64_t> polls;
    {
      MutexLock lock(pollMu_);
      polls.swap(polls_);
      flushing_ = &polls;
    }
    // In host name order, as every process writes them, so that two
    // processes flushing at once take the rows' locks in one order and never
    // deadlock; in transactions of a few hundred rows, so that reports do
    // not wait for the whole fleet's poll times at once.
    std::vector<std::pair<std::string_view, int64_t>> ordered(polls.begin(), polls.end());
    std::sort(ordered.begin(), ordered.end());
    constexpr size_t kBatch = 500;
    std::expected<void, Error> written;
    for (auto it = ordered.begin(); written && it != ordered.end();) {
      const auto start = it;
      written = db_->Write([&](Session& s) -> std::expected<void, Error> {
        it = start;  // from the batch's start again when the engine runs it again
        for (size_t n = 0; n < kBatch && it != ordered.end(); ++n, ++it) {
          auto done = s.Exec(S(kPollSet), {std::string(it->first), it->second});
          if (!done) return std::unexpected(done.error());
        }
        return {};
      });
    }
    MutexLock lock(pollMu_);
    flushing_ = nullptr;
    if (!written) {
      // Kept for the next flush, unless a later poll came meanwhile.
      for (const auto& [host, at] : polls) {
        int64_t& kept = polls_[host];
        kept = std::max(kept, at);
      }
      return std::unexpected(written.error());
    }
    return {};
  }

  std::expected<std::string, Error> QueueTask(const NewTask& task, Clock::time_point now) override {
    int64_t id = 0;
    STORE_TRY(db_->Write([&](Session& s) -> std::expected<void, Error> {
      auto inserted = insertTask(s, task, nanos(now), std::nullopt);
      if (!inserted) return std::unexpected(inserted.error());
      id = *inserted;
      return {};
    }));
    return taskID(id);
  }

  std::expected<Claim, Error> ClaimPending(const std::string& hostname,
                                           Clock::time_point now) override {
    int64_t at = nanos(now);
    Claim claim;
    // Most polls find nothing: a read, which takes no write lock.
    bool any = false;
    STORE_TRY(db_->Read([&](Session& s) -> std::expected<void, Error> {
      auto rows = s.Query(S(kPendingAny), {hostname});
      if (!rows) return std::unexpected(rows.error());
      any = !rows->empty();
      return {};
    }));
    if (!any) return claim;
    std::string id = randomClaimID();
    int64_t until =
        at + std::chrono::duration_cast<std::chrono::nanoseconds>(options_.ClaimLifetime).count();
    STORE_TRY(db_->Write([&](Session& s) -> std::expected<void, Error> {
      auto rows = s.Query(S(kClaim), {hostname, id, until});
      if (!rows) return std::unexpected(rows.error());
      claim.Tasks.clear();
      for (const Row& r : *rows) claim.Tasks.push_back(taskFromRow(r));
      std::sort(claim.Tasks.begin(), claim.Tasks.end(),
                [](const TaskRecord& a, const TaskRecord& b) {
                  return *parseTaskID(a.TaskID) < *parseTaskID(b.TaskID);
                });
      std::vector<Value> leases = leasesOf(claim.Tasks);
      for (size_t i = 0; i < claim.Tasks.size(); ++i) {
        auto set = s.Exec(S(kClaimLease), {*parseTaskID(claim.Tasks[i].TaskID), id, leases[i]});
        if (!set) return std::unexpected(set.error());
      }
      return {};
    }));
    if (!claim.Tasks.empty()) claim.ID = std::move(id);
    return claim;
  }

  std::expected<void, Error> CommitClaim(const Claim& claim, Clock::time_point now) override {
    if (claim.Tasks.empty()) return {};
    int64_t at = nanos(now);
    std::vector<Value> leases = leasesOf(claim.Tasks);
    return db_->Write([&](Session& s) -> std::expected<void, Error> {
      for (size_t i = 0; i < claim.Tasks.size(); ++i) {
        const TaskRecord& t = claim.Tasks[i];
        int64_t id = *parseTaskID(t.TaskID);
        auto changed = s.Exec(S(kCommitOne), {id, claim.ID, at, leases[i]});
        if (!changed) return std::unexpected(changed.error());
        if (*changed == 0) continue;
        STORE_TRY(event(s, id, at, TaskState::kDispatched, {}, claim.By));
        STORE_TRY(count(s, t.Hostname, "s", "dispatched"));
      }
      return {};
    });
  }

  std::expected<void, Error> ReleaseClaim(const Claim& claim) override {
    if (claim.Tasks.empty()) return {};
    return db_->Write([&](Session& s) -> std::expected<void, Error> {
      for (const TaskRecord& t : claim.Tasks) {
        auto changed = s.Exec(S(kReleaseOne), {*parseTaskID(t.TaskID), claim.ID});
        if (!changed) return std::unexpected(changed.error());
      }
      return {};
    });
  }

  std::expected<void, Error> CompleteTask(const std::string& id, const TaskResult& result,
                                          Clock::time_point now) override {
    return CompleteTaskBy(id, result, now, {});
  }

  std::expected<void, Error> CompleteTaskBy(const std::string& id, const TaskResult& result,
                                            Clock::time_point now, const Actor& by) override {
    if (!knownStatus(result.Status)) {
      return std::unexpected(Error(ErrorCode::kInvalidArgument,
                                   "status: must be \"success\", \"failed\" or \"timeout\""));
    }
    return complete(id, result, now, by);
  }

  std::expected<void, Error> FailTooLarge(const std::string& id, Clock::time_point now) override {
    return FailTooLargeBy(id, now, {});
  }

  std::expected<void, Error> FailTooLargeBy(const std::string& id, Clock::time_point now,
                                            const Actor& by) override {
    return complete(id, TaskResult{-1, kResultTooLarge, "failed"}, now, by);
  }

  std::expected<void, Error> CancelTask(const std::string& id, Clock::time_point now) override {
    return CancelTaskBy(id, now, {});
  }

  std::expected<void, Error> CancelTaskBy(const std::string& id, Clock::time_point now,
                                          const Actor& by) override {
    auto row = parseTaskID(id);
    if (!row) return std::unexpected(notFound(id));
    int64_t at = nanos(now);
    return db_->Write([&](Session& s) -> std::expected<void, Error> {
      auto rows = s.Query(S(kCancel), {*row, at});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) return std::unexpected(refusal(s, id, *row));
      std::string host = rows->front().Text(0);
      STORE_TRY(event(s, *row, at, TaskState::kCancelled, {}, by));
      STORE_TRY(count(s, host, "s", "cancelled"));
      STORE_TRY(count(s, host, "f", "cancelled"));
      return {};
    });
  }

  std::expected<std::string, Error> RequeueTask(const std::string& id,
                                                Clock::time_point now) override {
    return RequeueTaskBy(id, now, {});
  }

  std::expected<std::string, Error> RequeueTaskBy(const std::string& id, Clock::time_point now,
                                                  const Actor& by) override {
    auto row = parseTaskID(id);
    if (!row) return std::unexpected(notFound(id));
    int64_t at = nanos(now);
    int64_t newID = 0;
    STORE_TRY(db_->Write([&](Session& s) -> std::expected<void, Error> {
      auto rows = s.Query(S(kRequeueMark), {*row});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) {
        auto state = s.Query(S(kTaskState), {*row});
        if (!state) return std::unexpected(state.error());
        if (state->empty()) return std::unexpected(notFound(id));
        std::string name = state->front().Text(0);
        return std::unexpected(Error(ErrorCode::kFailedPrecondition,
                                     name == "lost"
                                         ? fmt::format("task {} was queued again already", id)
                                         : fmt::format("task {} is {}, not lost", id, name)));
      }
      TaskRecord old = taskFromRow(rows->front());
      auto inserted = insertTask(
          s, NewTask{old.Hostname, old.Type, old.Command, old.Timeout, old.Signing, by}, at, *row);
      if (!inserted) return std::unexpected(inserted.error());
      newID = *inserted;
      auto linked = s.Exec(S(kRequeueLink), {*row, newID});
      if (!linked) return std::unexpected(linked.error());
      STORE_TRY(event(s, *row, at, TaskState::kLost,
                      fmt::format("queued again as {}", taskID(newID)), by));
      return {};
    }));
    return taskID(newID);
  }

  std::expected<size_t, Error> ExpireLeases(Clock::time_point now) override {
    size_t expired = 0;
    int64_t at = nanos(now);
    auto us = [](std::chrono::seconds s) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(s).count();
    };
    const int64_t lifetime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.ClaimLifetime).count();
    STORE_TRY(db_->Write([&](Session& s) -> std::expected<void, Error> {
      // First the claims that ran out, whose tasks may be on their hosts:
      // dispatched since their claim, under its lease (and lost below at
      // once when that ended too).
      auto claimed = s.Query(S(kClaimExpire), {at, lifetime});
      if (!claimed) return std::unexpected(claimed.error());
      for (const Row& r : *claimed) {
        STORE_TRY(event(s, r.Int(0), r.Int(2), TaskState::kDispatched,
                        "its hand-out was not confirmed in time"));
        STORE_TRY(count(s, r.Text(1), "s", "dispatched"));
      }
      auto rows =
          s.Query(S(kExpire), {at, us(options_.LeaseGrace), us(options_.LeaseWithoutLimit)});
      if (!rows) return std::unexpected(rows.error());
      for (const Row& r : *rows) {
        STORE_TRY(event(s, r.Int(0), at, TaskState::kLost, "no result within its lease"));
        STORE_TRY(count(s, r.Text(1), "s", "lost"));
        STORE_TRY(count(s, r.Text(1), "f", "lost"));
      }
      expired = rows->size();
      return {};
    }));
    return expired;
  }

  std::expected<std::vector<HostSnapshot>, Error> Hosts(const HostQuery& query) const override {
    std::vector<HostSnapshot> out;
    STORE_TRY(db_->Read([&](Session& s) -> std::expected<void, Error> {
      out.clear();
      auto rows =
          s.Query(S(kHostsList), {query.Filter, clampLimit(query.Limit), clampLimit(query.Offset)});
      if (!rows) return std::unexpected(rows.error());
      for (const Row& r : *rows) {
        auto host = hostFromRow(s, r, query.WithHistory);
        if (!host) return std::unexpected(host.error());
        out.push_back(std::move(*host));
      }
      return {};
    }));
    // Name order, bytewise, whatever the database's collation.
    std::sort(out.begin(), out.end(),
              [](const HostSnapshot& a, const HostSnapshot& b) { return a.Hostname < b.Hostname; });
    return out;
  }

  std::expected<size_t, Error> HostCount(const std::string& filter) const override {
    size_t n = 0;
    STORE_TRY(db_->Read([&](Session& s) -> std::expected<void, Error> {
      auto rows =
          filter.empty() ? s.Query(S(kHostCountAll), {}) : s.Query(S(kHostCountFilter), {filter});
      if (!rows) return std::unexpected(rows.error());
      n = rows->empty() ? 0 : static_cast<size_t>(rows->front().Int(0));
      return {};
    }));
    return n;
  }

  std::expected<std::optional<HostSnapshot>, Error> Host(
      const std::string& hostname) const override {
    std::optional<HostSnapshot> out;
    STORE_TRY(db_->Read([&](Session& s) -> std::expected<void, Error> {
      auto rows = s.Query(S(kHostGet), {hostname});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) return {};
      auto host = hostFromRow(s, rows->front(), true);
      if (!host) return std::unexpected(host.error());
      out = std::move(*host);
      return {};
    }));
    return out;
  }

  std::expected<std::optional<TaskRecord>, Error> Task(const std::string& id) const override {
    auto row = parseTaskID(id);
    if (!row) return std::nullopt;
    std::optional<TaskRecord> out;
    STORE_TRY(db_->Read([&](Session& s) -> std::expected<void, Error> {
      auto rows = s.Query(S(kTaskGet), {*row});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) return {};
      TaskRecord t = taskFromRow(rows->front());
      auto events = s.Query(S(kEventsGet), {*row});
      if (!events) return std::unexpected(events.error());
      for (const Row& e : *events) {
        t.Events.push_back(TaskEvent{stateOf(e.Text(0)), fromNanos(e.Int(1)), e.Text(2),
                                     Actor{e.Text(3), e.Text(4)}, e.Text(5)});
      }
      out = std::move(t);
      return {};
    }));
    return out;
  }

  std::expected<std::vector<TaskRecord>, Error> Tasks(const TaskQuery& query) const override {
    int64_t before = INT64_MAX;
    if (!query.Before.empty()) {
      auto b = parseTaskID(query.Before);
      if (!b) {
        return std::unexpected(
            Error(ErrorCode::kInvalidArgument, fmt::format("unknown task {}", query.Before)));
      }
      before = *b;
    }
    std::vector<Value> params{before, clampLimit(query.Limit)};
    StatementID which = kTasksAll;
    if (!query.Hostname.empty()) params.emplace_back(query.Hostname);
    if (query.State) params.emplace_back(std::string(TaskStateName(*query.State)));
    if (!query.Hostname.empty()) {
      which = query.State ? kTasksHostState : kTasksHost;
    } else if (query.State) {
      which = kTasksState;
    }
    std::vector<TaskRecord> out;
    STORE_TRY(db_->Read([&](Session& s) -> std::expected<void, Error> {
      auto rows = s.Query(S(which), params);
      if (!rows) return std::unexpected(rows.error());
      out.clear();
      for (const Row& r : *rows) out.push_back(taskFromRow(r));
      return {};
    }));
    return out;
  }

  std::expected<std::vector<TaskCount>, Error> TaskCounts() const override {
    std::vector<TaskCount> out;
    STORE_TRY(db_->Read([&](Session& s) -> std::expected<void, Error> {
      auto rows = s.Query(S(kCounters), {std::string("s")});
      if (!rows) return std::unexpected(rows.error());
      out.clear();
      for (const Row& r : *rows) {
        auto state = ParseTaskState(r.Text(1));
        if (state) out.push_back(TaskCount{r.Text(0), *state, static_cast<uint64_t>(r.Int(2))});
      }
      return {};
    }));
    std::sort(out.begin(), out.end(), [](const TaskCount& a, const TaskCount& b) {
      return std::tie(a.Hostname, a.State) < std::tie(b.Hostname, b.State);
    });
    return out;
  }

  std::expected<std::vector<FinishedCount>, Error> FinishedCounts() const override {
    std::vector<FinishedCount> out;
    STORE_TRY(db_->Read([&](Session& s) -> std::expected<void, Error> {
      auto rows = s.Query(S(kCounters), {std::string("f")});
      if (!rows) return std::unexpected(rows.error());
      out.clear();
      for (const Row& r : *rows) {
        out.push_back(FinishedCount{r.Text(0), r.Text(1), static_cast<uint64_t>(r.Int(2))});
      }
      return {};
    }));
    std::sort(out.begin(), out.end(), [](const FinishedCount& a, const FinishedCount& b) {
      return std::tie(a.Hostname, a.Status) < std::tie(b.Hostname, b.Status);
    });
    return out;
  }

  std::expected<std::vector<std::pair<std::string, size_t>>, Error> PendingCounts() const override {
    std::vector<std::pair<std::string, size_t>> out;
    STORE_TRY(db_->Read([&](Session& s) -> std::expected<void, Error> {
      auto rows = s.Query(S(kPendingCounts), {});
      if (!rows) return std::unexpected(rows.error());
      out.clear();
      for (const Row& r : *rows) out.emplace_back(r.Text(0), static_cast<size_t>(r.Int(1)));
      return {};
    }));
    std::sort(out.begin(), out.end());
    return out;
  }

  // ---- The fleet view and retention ----

  std::expected<FleetCounts, Error> CountFleet(Clock::time_point now) const override {
    FleetCounts counts;
    STORE_TRY(db_->Read([&](Session& s) -> std::expected<void, Error> {
      auto c = CountFleetIn(s, nanos(now));
      if (!c) return std::unexpected(c.error());
      counts = *c;
      return {};
    }));
    return counts;
  }

  std::expected<FleetPage, Error> FleetHosts(const FleetQuery& query) const override {
    FleetPage page;
    STORE_TRY(db_->Read([&](Session& s) -> std::expected<void, Error> {
      page.Hosts.clear();
      auto rows = FleetHostRows(s, query, nanos(query.Now), page.Matching);
      if (!rows) return std::unexpected(rows.error());
      for (const Row& r : *rows) {
        auto host = hostFromRow(s, r, query.WithHistory);
        if (!host) return std::unexpected(host.error());
        page.Hosts.push_back(std::move(*host));
      }
      return {};
    }));
    return page;
  }

  std::expected<PruneCounts, Error> Prune(Clock::time_point now, size_t batch,
                                          size_t maxBatches) override {
    if (options_.Retention.count() <= 0) return PruneCounts{};
    return PruneBefore(*db_, nanos(now - options_.Retention), batch, maxBatches);
  }

  // ---- Tokens and operator sessions (store_tokens.cc) ----

  std::expected<void, Error> AddToken(TokenKind kind, const std::string& name, OperatorRole role,
                                      const std::string& hash, Clock::time_point now) override {
    return tokens::Add(*db_, kind, name, role, hash, nanos(now));
  }
  std::expected<bool, Error> RevokeToken(TokenKind kind, const std::string& name,
                                         Clock::time_point now) override {
    return tokens::Revoke(*db_, kind, name, nanos(now));
  }
  std::expected<std::optional<TokenRecord>, Error> FindToken(
      const std::string& hash) const override {
    return tokens::Find(*db_, hash);
  }
  std::expected<std::vector<TokenRecord>, Error> ListTokens() const override {
    return tokens::List(*db_);
  }
  std::expected<bool, Error> AnyTokens() const override { return tokens::Any(*db_); }
  std::expected<void, Error> AddSession(const std::string& hash, int64_t tokenID,
                                        Clock::time_point now, Clock::time_point until) override {
    return tokens::AddSession(*db_, hash, tokenID, nanos(now), nanos(until));
  }
  std::expected<std::optional<TokenRecord>, Error> FindSession(
      const std::string& hash, Clock::time_point now) const override {
    return tokens::FindSession(*db_, hash, nanos(now));
  }
  std::expected<void, Error> EndSession(const std::string& hash) override {
    return tokens::EndSession(*db_, hash);
  }

 private:
  void logPrune(const std::expected<PruneCounts, Error>& pruned) const {
    if (!options_.Log) return;
    if (!pruned) {
      options_.Log(fmt::format("store: pruning failed: {}", pruned.error().Message()));
    } else if (pruned->Tasks > 0 || pruned->HistoryPoints > 0) {
      options_.Log(
          fmt::format("store: pruned {} finished task(s) and {} chart point(s) older "
                      "than the retention",
                      pruned->Tasks, pruned->HistoryPoints));
    }
  }

  std::expected<void, Error> migrate() {
    std::vector<std::string_view> steps = Migrations(db_->Kind());
    auto latest = static_cast<int64_t>(steps.size());
    return db_->Migrate([&](Session& s) -> std::expected<void, Error> {
      STORE_TRY(s.Script(S(kSchemaCreate).Text));
      auto rows = s.Query(S(kSchemaGet), {});
      if (!rows) return std::unexpected(rows.error());
      int64_t version = 0;
      if (rows->empty()) {
        auto inserted = s.Exec(S(kSchemaInsert), {int64_t{0}});
        if (!inserted) return std::unexpected(inserted.error());
      } else {
        version = rows->front().Int(0);
      }
      if (version > latest) {
        return std::unexpected(Error(
            ErrorCode::kFailedPrecondition,
            fmt::format("the database's schema is version {}, newer than this vantu-server's {}",
                        version, latest)));
      }
      for (int64_t v = version; v < latest; ++v) {
        if (auto done = s.Script(steps[static_cast<size_t>(v)]); !done) {
          return std::unexpected(
              Error::Wrap(fmt::format("schema migration {}", v + 1), done.error()));
        }
      }
      if (version < latest) {
        auto set = s.Exec(S(kSchemaSet), {latest});
        if (!set) return std::unexpected(set.error());
      }
      return {};
    });
  }

  void maintain() {
    MutexLock lock(stopMu_);
    while (!stopping_) {
      stopCv_.WaitUntil(stopMu_, std::chrono::steady_clock::now() + options_.MaintenanceEvery);
      if (stopping_) break;
      lock.Unlock();
      Clock::time_point now = options_.Now ? options_.Now() : Clock::now();
      auto expired = ExpireLeases(now);
      auto flushed = Flush();
      logPrune(Prune(now, 1000, 20));
      if (options_.Log) {
        if (!expired) {
          options_.Log(fmt::format("store: lease check failed: {}", expired.error().Message()));
        } else if (*expired > 0) {
          options_.Log(
              fmt::format("store: {} dispatched task(s) without a result within "
                          "their lease marked lost",
                          *expired));
        }
        if (!flushed) {
          options_.Log(
              fmt::format("store: writing poll times failed: {}", flushed.error().Message()));
        }
      }
      lock.Lock();
    }
  }

  bool isKnown(const std::string& hostname) {
    MutexLock lock(knownMu_);
    return known_.contains(hostname);
  }

  void remember(const std::string& hostname) {
    MutexLock lock(knownMu_);
    known_.insert(hostname);
  }

  // Adds the host's row when it has none and there is room.
  std::expected<void, Error> ensureHost(Session& s, const std::string& hostname) {
    if (isKnown(hostname)) return {};
    auto found = s.Query(S(kHostFind), {hostname});
    if (!found) return std::unexpected(found.error());
    if (!found->empty()) return {};
    auto n = s.Query(S(kHostCountAll), {});
    if (!n) return std::unexpected(n.error());
    if (!n->empty() && static_cast<size_t>(n->front().Int(0)) >= options_.MaxHosts) {
      return std::unexpected(
          Error(ErrorCode::kFailedPrecondition,
                fmt::format("the server keeps at most {} hosts", options_.MaxHosts)));
    }
    auto inserted = s.Exec(S(kHostInsert), {hostname});
    if (!inserted) return std::unexpected(inserted.error());
    if (*inserted > 0) STORE_TRY(FleetOnNewHost(s, hostname));
    return {};
  }

  std::expected<int64_t, Error> insertTask(Session& s, const NewTask& task, int64_t at,
                                           std::optional<int64_t> requeuedFrom) {
    auto rows =
        s.Query(S(kTaskInsert),
                {task.Hostname, task.Type, task.Command, task.Timeout, optValue(task.Signing.Nonce),
                 optValue(task.Signing.Expires), optValue(task.Signing.Signature), at,
                 requeuedFrom ? Value(*requeuedFrom) : Value(std::monostate{})});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::unexpected(Error(ErrorCode::kInternal, "no task id"));
    int64_t id = rows->front().Int(0);
    std::string detail =
        requeuedFrom ? fmt::format("queued again from {}", taskID(*requeuedFrom)) : std::string();
    STORE_TRY(event(s, id, at, TaskState::kPending, detail, task.QueuedBy));
    STORE_TRY(count(s, task.Hostname, "s", "pending"));
    return id;
  }

  // Appends one state change to the task's trail; nothing ever changes or
  // removes one.
  std::expected<void, Error> event(Session& s, int64_t id, int64_t at, TaskState state,
                                   std::string detail = {}, const Actor& by = {},
                                   std::string signature = {}) {
    auto done = s.Exec(S(kEventInsert), {id, at, std::string(TaskStateName(state)), detail, by.Name,
                                         by.From, signature});
    if (!done) return std::unexpected(done.error());
    return {};
  }

  std::expected<void, Error> count(Session& s, const std::string& host, const char* kind,
                                   const std::string& name) {
    auto done = s.Exec(S(kCounterAdd), {host, std::string(kind), name});
    if (!done) return std::unexpected(done.error());
    return {};
  }

  // Why a task could not be changed: unknown (kNotFound) or in the wrong
  // state (kFailedPrecondition, naming it).
  Error refusal(Session& s, std::string_view id, int64_t row) {
    auto rows = s.Query(S(kTaskState), {row});
    if (!rows) return rows.error();
    if (rows->empty()) return notFound(id);
    std::string state = rows->front().Text(0);
    if (state == "pending" && !rows->front().IsNull(1)) state = "being handed out";
    return Error(ErrorCode::kFailedPrecondition, fmt::format("task {} is {}", id, state));
  }

  std::expected<void, Error> complete(const std::string& id, const TaskResult& result,
                                      Clock::time_point now, const Actor& by) {
    auto row = parseTaskID(id);
    if (!row) return std::unexpected(notFound(id));
    int64_t at = nanos(now);
    // An output over the limit is kept cut, with the size it came with.
    bool cut = options_.ResultMaxBytes > 0 && result.Output.size() > options_.ResultMaxBytes;
    std::string cutOutput = cut ? CutOutput(result.Output, options_.ResultMaxBytes) : std::string();
    const std::string& output = cut ? cutOutput : result.Output;
    return db_->Write([&](Session& s) -> std::expected<void, Error> {
      // Claimed, and the answer not yet confirmed (by this process or
      // another): the agent's result says it was handed out.
      auto claimed = s.Query(S(kDispatchClaimed), {*row, at});
      if (!claimed) return std::unexpected(claimed.error());
      if (!claimed->empty()) {
        STORE_TRY(event(s, *row, at, TaskState::kDispatched));
        STORE_TRY(count(s, claimed->front().Text(0), "s", "dispatched"));
      }
      auto rows = s.Query(S(kComplete), {*row, at, result.ExitCode, result.Status, output});
      if (!rows) return std::unexpected(rows.error());
      if (rows->empty()) {
        Error why = refusal(s, id, *row);
        if (why.Code() == ErrorCode::kFailedPrecondition) {
          why = Error(ErrorCode::kFailedPrecondition,
                      why.Message() + ", not dispatched: its result is not taken");
        }
        return std::unexpected(why);
      }
      const Row& r = rows->front();
      std::string host = r.Text(0);
      if (cut) STORE_TRY(RecordOutputBytes(s, *row, result.Output.size()));
      TaskSigning signing{r.OptText(1), r.OptText(2), r.OptText(3)};
      STORE_TRY(event(s, *row, at, TaskState::kDone, result.Status, by,
                      SignatureVerdict(signing, result)));
      STORE_TRY(count(s, host, "s", "done"));
      STORE_TRY(count(s, host, "f", result.Status));
      return {};
    });
  }

  std::expected<HostSnapshot, Error> hostFromRow(Session& s, const Row& r, bool withHistory) const {
    HostSnapshot h;
    int64_t hostID = r.Int(0);
    h.Hostname = r.Text(1);
    if (!r.IsNull(2)) {
      auto report = storedReport(r.Text(2));
      if (!report) {
        return std::unexpected(
            Error::Wrap(fmt::format("the stored report of host {}", h.Hostname), report.error()));
      }
      report->hostname = h.Hostname;
      h.LastReport = StoredReport{std::move(*report), fromNanos(r.Int(3))};
    }
    if (auto interval = r.OptInt(4)) {
      h.ReportInterval =
          std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(*interval));
    }
    h.ReportsReceived = static_cast<uint64_t>(r.Int(5));
    h.HistoryKept = std::min<uint64_t>(h.ReportsReceived, options_.HistoryLimit);
    h.LastPollAt = optTime(r, 6);
    h.AgentVersion = r.Text(7);
    {
      MutexLock lock(pollMu_);
      auto overlay = [&](const std::unordered_map<std::string, int64_t>& polls) {
        if (auto it = polls.find(h.Hostname); it != polls.end()) {
          if (!h.LastPollAt || *h.LastPollAt < fromNanos(it->second)) {
            h.LastPollAt = fromNanos(it->second);
          }
        }
      };
      overlay(polls_);
      if (flushing_ != nullptr) overlay(*flushing_);
    }
    if (withHistory && h.ReportsReceived > 0) {
      auto limit = static_cast<int64_t>(options_.HistoryLimit);
      auto rows = s.Query(S(kHistoryGet), {hostID, r.Int(5) - limit});
      if (!rows) return std::unexpected(rows.error());
      for (const Row& p : *rows) {
        h.History.push_back(HistoryPoint{fromNanos(p.Int(0)), p.Real(1), p.Real(2)});
      }
    }
    return h;
  }

  std::unique_ptr<Database> db_;
  StoreOptions options_;

  Mutex knownMu_;
  std::unordered_set<std::string> known_ GUARDED_BY(knownMu_);

  Mutex flushMu_;  // one flush at a time
  mutable Mutex pollMu_;
  std::unordered_map<std::string, int64_t> polls_ GUARDED_BY(pollMu_);
  // The batch being written, still shown to readers until it is in.
  const std::unordered_map<std::string, int64_t>* flushing_ GUARDED_BY(pollMu_) = nullptr;
  std::chrono::steady_clock::time_point lastFlush_ GUARDED_BY(pollMu_) =
      std::chrono::steady_clock::now();

  Mutex stopMu_;
  CondVar stopCv_;
  bool stopping_ GUARDED_BY(stopMu_) = false;
  std::thread maintenance_;
};

}  // namespace

std::expected<std::unique_ptr<Store>, Error> OpenSqlStore(std::unique_ptr<Database> db,
                                                          StoreOptions options) {
  auto store = std::make_unique<SqlStore>(std::move(db), std::move(options));
  STORE_TRY(store->Init());
  return store;
}

}  // namespace vantu::server::sql
