// The fleet view's and retention's statements. Every page of hosts is at
// most a few queries that walk an index and stop at the page's end: the
// attention order is three runs (stale hosts by the time they turned stale,
// the others by disk and memory use, those that never reported by name),
// each its own indexed query, joined here by their counts.
#include "fleet_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>

#include "model/report_keys.h"

namespace vantu::server::sql {
namespace {

#define TRY_AS(name, expr) \
  auto name = (expr);      \
  if (!name) return std::unexpected(name.error())

// Statement ids of their own range, apart from store_sql.cc's.
enum FleetStatementID {
  kOnReport = 3100,
  kOnNewHost,
  kBackfillRows,
  kBackfillSet,
  kCountHosts,
  kCountNever,
  kCountStale,
  kCountTasksInState,
  kCountLostSince,
  kStaleRun,
  kFreshRun,
  kNeverRun,
  kStaleCount,
  kFreshCount,
  kNeverCount,
  kByName,
  kByNameCount,
  kPruneTasks,
  kPruneEvents,
  kPruneHistory,
  kOutputBytes,
};

// As store_sql.cc's HOST_COLUMNS, which its hostFromRow reads.
#define FLEET_HOST_COLUMNS                                                                   \
  "id, name, last_report, last_report_at, report_interval, reports_received, last_poll_at, " \
  "agent_version"
// The filter: the names that contain $1 (every name for an empty one).
#define SQLITE_MATCH "instr(name, $1) > 0"
#define PG_MATCH "position(CAST($1 AS BYTEA) in name) > 0"
// When a host that reported turns stale: three of its intervals (at least
// a second each) after its last report, a minute before it has one.
// `first` is a minute, `second` a second, in nanoseconds.
#define STALE_AT(first, second)                                             \
  "last_report_at + CASE WHEN report_interval IS NULL THEN CAST(" first     \
  " AS BIGINT) "                                                            \
  "WHEN report_interval < CAST(" second " AS BIGINT) THEN 3 * CAST(" second \
  " AS BIGINT) ELSE 3 * report_interval END"

const Statement kOnReportStmt{
    kOnReport, "UPDATE hosts SET disk_max_usage = $2, memory_usage = $3, stale_at = " STALE_AT(
                   "$4", "$5") " WHERE name = $1"};
const Statement kOnNewHostStmt{kOnNewHost, "UPDATE hosts SET name_key = $2 WHERE name = $1"};
const Statement kBackfillRowsStmt{
    kBackfillRows, "SELECT id, name, last_report FROM hosts WHERE name_key IS NULL LIMIT 1000"};
const Statement kBackfillSetStmt{
    kBackfillSet,
    "UPDATE hosts SET disk_max_usage = $2, memory_usage = $3, name_key = $4, stale_at = CASE WHEN "
    "last_report_at IS NULL THEN NULL ELSE " STALE_AT("$5", "$6") " END WHERE id = $1"};
const Statement kCountHostsStmt{kCountHosts, "SELECT count(*) FROM hosts"};
const Statement kCountNeverStmt{kCountNever, "SELECT count(*) FROM hosts WHERE stale_at IS NULL"};
const Statement kCountStaleStmt{kCountStale, "SELECT count(*) FROM hosts WHERE stale_at < $1"};
const Statement kCountTasksInStateStmt{kCountTasksInState,
                                       "SELECT count(*) FROM tasks WHERE state = $1"};
const Statement kCountLostSinceStmt{kCountLostSince,
                                    "SELECT count(*) FROM tasks WHERE lost_at >= $1"};

const Statement kStaleRunStmt{
    kStaleRun,
    "SELECT " FLEET_HOST_COLUMNS " FROM hosts WHERE stale_at < $2 AND " SQLITE_MATCH
    " ORDER BY stale_at, name_key LIMIT $3 OFFSET $4",
    "SELECT " FLEET_HOST_COLUMNS " FROM hosts WHERE stale_at < $2 AND " PG_MATCH
    " ORDER BY stale_at, name_key LIMIT $3 OFFSET $4"};
// "+stale_at": walked in hosts_by_use's order, which stops at the page's
// end, rather than found by stale_at and sorted (SQLite's planner takes the
// range otherwise).
const Statement kFreshRunStmt{
    kFreshRun,
    "SELECT " FLEET_HOST_COLUMNS " FROM hosts WHERE +stale_at >= $2 AND " SQLITE_MATCH
    " ORDER BY disk_max_usage DESC, memory_usage DESC, name_key LIMIT $3 OFFSET $4",
    "SELECT " FLEET_HOST_COLUMNS " FROM hosts WHERE +stale_at >= $2 AND " PG_MATCH
    " ORDER BY disk_max_usage DESC, memory_usage DESC, name_key LIMIT $3 OFFSET $4"};
const Statement kNeverRunStmt{
    kNeverRun,
    "SELECT " FLEET_HOST_COLUMNS " FROM hosts WHERE stale_at IS NULL AND " SQLITE_MATCH
    " ORDER BY name_key, name LIMIT $2 OFFSET $3",
    "SELECT " FLEET_HOST_COLUMNS " FROM hosts WHERE stale_at IS NULL AND " PG_MATCH
    " ORDER BY name_key, name LIMIT $2 OFFSET $3"};
const Statement kStaleCountStmt{kStaleCount,
                                "SELECT count(*) FROM hosts WHERE stale_at < $2 AND " SQLITE_MATCH,
                                "SELECT count(*) FROM hosts WHERE stale_at < $2 AND " PG_MATCH};
const Statement kFreshCountStmt{kFreshCount,
                                "SELECT count(*) FROM hosts WHERE stale_at >= $2 AND " SQLITE_MATCH,
                                "SELECT count(*) FROM hosts WHERE stale_at >= $2 AND " PG_MATCH};
const Statement kNeverCountStmt{
    kNeverCount, "SELECT count(*) FROM hosts WHERE stale_at IS NULL AND " SQLITE_MATCH,
    "SELECT count(*) FROM hosts WHERE stale_at IS NULL AND " PG_MATCH};
const Statement kByNameStmt{kByName,
                            "SELECT " FLEET_HOST_COLUMNS " FROM hosts WHERE " SQLITE_MATCH
                            " ORDER BY name_key, name LIMIT $2 OFFSET $3",
                            "SELECT " FLEET_HOST_COLUMNS " FROM hosts WHERE " PG_MATCH
                            " ORDER BY name_key, name LIMIT $2 OFFSET $3"};
const Statement kByNameCountStmt{kByNameCount, "SELECT count(*) FROM hosts WHERE " SQLITE_MATCH,
                                 "SELECT count(*) FROM hosts WHERE " PG_MATCH};

// Another process pruning at the same time takes other rows (PostgreSQL's
// SKIP LOCKED) or finds them gone (SQLite has one writer at a time).
const Statement kPruneTasksStmt{
    kPruneTasks,
    "DELETE FROM tasks WHERE id IN (SELECT id FROM tasks WHERE coalesce(done_at, cancelled_at, "
    "lost_at) < $1 LIMIT $2) RETURNING id",
    "DELETE FROM tasks WHERE id IN (SELECT id FROM tasks WHERE coalesce(done_at, cancelled_at, "
    "lost_at) < $1 LIMIT $2 FOR UPDATE SKIP LOCKED) RETURNING id"};
const Statement kPruneEventsStmt{kPruneEvents, "DELETE FROM task_events WHERE task_id = $1"};
const Statement kPruneHistoryStmt{
    kPruneHistory,
    "DELETE FROM report_history WHERE (host_id, slot) IN (SELECT host_id, slot FROM "
    "report_history WHERE received_at < $1 LIMIT $2)",
    "DELETE FROM report_history WHERE (host_id, slot) IN (SELECT host_id, slot FROM "
    "report_history WHERE received_at < $1 LIMIT $2 FOR UPDATE SKIP LOCKED)"};
const Statement kOutputBytesStmt{kOutputBytes, "UPDATE tasks SET output_bytes = $2 WHERE id = $1"};

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kStaleBeforeInterval = 60 * kNanosPerSecond;
constexpr int64_t kDay = 24 * 3600 * kNanosPerSecond;

int64_t clamp(size_t n) {
  return n > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
}

std::expected<size_t, Error> countOf(Session& s, const Statement& stmt,
                                     const std::vector<Value>& params) {
  TRY_AS(rows, s.Query(stmt, params));
  return rows->empty() ? 0 : static_cast<size_t>(rows->front().Int(0));
}

// The fullest disk's use (0 without disks) and memory use.
std::pair<double, double> usesOf(const model::Report& r) {
  double disk = 0;
  if (r.disks) {
    for (const auto& d : *r.disks) disk = std::max(disk, d.usagePercent);
  }
  return {disk, r.memory.usagePercent};
}

// The same from a report as the store keeps it (its JSON).
std::pair<double, double> usesOf(const std::string& json) {
  namespace k = model::key;
  double disk = 0, memory = 0;
  try {
    auto doc = nlohmann::json::parse(json);
    if (auto m = doc.find(k::kMemory); m != doc.end() && m->is_object()) {
      if (auto u = m->find(k::kUsagePercent); u != m->end() && u->is_number()) {
        memory = u->get<double>();
      }
    }
    if (auto ds = doc.find(k::kDisks); ds != doc.end() && ds->is_array()) {
      for (const auto& d : *ds) {
        if (auto u = d.find(k::kUsagePercent); u != d.end() && u->is_number()) {
          disk = std::max(disk, u->get<double>());
        }
      }
    }
  } catch (const nlohmann::json::exception&) {
    // Unreadable: ordered as an empty host; its page says why.
  }
  return {disk, memory};
}

// One run of the attention order: the part of [offset, offset + limit) of
// the whole order that falls into the run starting at `runStart` of
// `runSize` hosts.
struct Slice {
  size_t Offset = 0;
  size_t Limit = 0;
};

Slice sliceOf(size_t offset, size_t limit, size_t runStart, size_t runSize) {
  size_t end = limit > SIZE_MAX - offset ? SIZE_MAX : offset + limit;
  size_t from = std::max(offset, runStart);
  size_t to = std::min(end, runStart + runSize);
  if (from >= to) return {};
  return {from - runStart, to - from};
}

}  // namespace

std::string NaturalKey(std::string_view name) {
  std::string key;
  key.reserve(name.size() + 8);
  for (size_t i = 0; i < name.size();) {
    if (name[i] < '0' || name[i] > '9') {
      key += name[i++];
      continue;
    }
    size_t end = i;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    size_t start = i;
    while (start + 1 < end && name[start] == '0') ++start;  // "007" as "7", "000" as "0"
    key += fmt::format("{:03}", end - start);               // host names are at most 253 bytes
    key.append(name.substr(start, end - start));
    i = end;
  }
  return key;
}

std::expected<void, Error> FleetOnReport(Session& s, const model::Report& report) {
  auto [disk, memory] = usesOf(report);
  TRY_AS(done, s.Exec(kOnReportStmt,
                      {report.hostname, disk, memory, kStaleBeforeInterval, kNanosPerSecond}));
  return {};
}

std::expected<void, Error> FleetOnNewHost(Session& s, const std::string& name) {
  TRY_AS(done, s.Exec(kOnNewHostStmt, {name, NaturalKey(name)}));
  return {};
}

std::expected<void, Error> FleetBackfill(Database& db) {
  for (;;) {
    size_t filled = 0;
    auto written = db.Write([&](Session& s) -> std::expected<void, Error> {
      TRY_AS(rows, s.Query(kBackfillRowsStmt, {}));
      filled = rows->size();
      for (const Row& r : *rows) {
        auto [disk, memory] = r.IsNull(2) ? std::pair{0.0, 0.0} : usesOf(r.Text(2));
        TRY_AS(set, s.Exec(kBackfillSetStmt, {r.Int(0), disk, memory, NaturalKey(r.Text(1)),
                                              kStaleBeforeInterval, kNanosPerSecond}));
      }
      return {};
    });
    if (!written) return std::unexpected(written.error());
    if (filled == 0) return {};
  }
}

std::expected<FleetCounts, Error> CountFleetIn(Session& s, int64_t now) {
  FleetCounts c;
  TRY_AS(hosts, countOf(s, kCountHostsStmt, {}));
  TRY_AS(never, countOf(s, kCountNeverStmt, {}));
  TRY_AS(stale, countOf(s, kCountStaleStmt, {now}));
  TRY_AS(pending, countOf(s, kCountTasksInStateStmt, {std::string("pending")}));
  TRY_AS(dispatched, countOf(s, kCountTasksInStateStmt, {std::string("dispatched")}));
  TRY_AS(lost, countOf(s, kCountLostSinceStmt, {now - kDay}));
  c.Hosts = *hosts;
  c.NeverReported = *never;
  c.Stale = *stale;
  c.Reporting = c.Hosts - std::min(c.Hosts, c.NeverReported + c.Stale);
  c.TasksPending = *pending;
  c.TasksDispatched = *dispatched;
  c.TasksLostLastDay = *lost;
  return c;
}

std::expected<std::vector<Row>, Error> FleetHostRows(Session& s, const FleetQuery& query,
                                                     int64_t now, size_t& matching) {
  std::vector<Row> out;
  const Value filter = query.Filter;
  // Without a filter the counts are the indexed ones of CountFleetIn.
  const bool all = query.Filter.empty();
  if (query.Order == FleetOrder::kName) {
    TRY_AS(n, all ? countOf(s, kCountHostsStmt, {}) : countOf(s, kByNameCountStmt, {filter}));
    matching = *n;
    TRY_AS(rows, s.Query(kByNameStmt, {filter, clamp(query.Limit), clamp(query.Offset)}));
    return std::move(*rows);
  }
  TRY_AS(stale,
         all ? countOf(s, kCountStaleStmt, {now}) : countOf(s, kStaleCountStmt, {filter, now}));
  TRY_AS(never, all ? countOf(s, kCountNeverStmt, {}) : countOf(s, kNeverCountStmt, {filter}));
  std::expected<size_t, Error> fresh = 0;
  if (all) {
    TRY_AS(hosts, countOf(s, kCountHostsStmt, {}));
    fresh = *hosts - std::min(*hosts, *stale + *never);
  } else {
    fresh = countOf(s, kFreshCountStmt, {filter, now});
    if (!fresh) return std::unexpected(fresh.error());
  }
  matching = *stale + *fresh + *never;
  auto take = [&](const Statement& stmt, std::vector<Value> params) -> std::expected<void, Error> {
    TRY_AS(rows, s.Query(stmt, params));
    for (Row& r : *rows) out.push_back(std::move(r));
    return {};
  };
  if (Slice a = sliceOf(query.Offset, query.Limit, 0, *stale); a.Limit > 0) {
    TRY_AS(done, take(kStaleRunStmt, {filter, now, clamp(a.Limit), clamp(a.Offset)}));
  }
  if (Slice b = sliceOf(query.Offset, query.Limit, *stale, *fresh); b.Limit > 0) {
    TRY_AS(done, take(kFreshRunStmt, {filter, now, clamp(b.Limit), clamp(b.Offset)}));
  }
  if (Slice c = sliceOf(query.Offset, query.Limit, *stale + *fresh, *never); c.Limit > 0) {
    TRY_AS(done, take(kNeverRunStmt, {filter, clamp(c.Limit), clamp(c.Offset)}));
  }
  return out;
}

std::expected<PruneCounts, Error> PruneBefore(Database& db, int64_t cutoff, size_t batch,
                                              size_t maxBatches) {
  PruneCounts pruned;
  batch = std::max<size_t>(batch, 1);
  for (size_t i = 0; i < maxBatches; ++i) {
    size_t n = 0;
    auto done = db.Write([&](Session& s) -> std::expected<void, Error> {
      TRY_AS(rows, s.Query(kPruneTasksStmt, {cutoff, clamp(batch)}));
      n = rows->size();
      for (const Row& r : *rows) {
        TRY_AS(events, s.Exec(kPruneEventsStmt, {r.Int(0)}));
      }
      return {};
    });
    if (!done) return std::unexpected(done.error());
    pruned.Tasks += n;
    if (n < batch) break;
  }
  for (size_t i = 0; i < maxBatches; ++i) {
    int64_t n = 0;
    auto done = db.Write([&](Session& s) -> std::expected<void, Error> {
      TRY_AS(deleted, s.Exec(kPruneHistoryStmt, {cutoff, clamp(batch)}));
      n = *deleted;
      return {};
    });
    if (!done) return std::unexpected(done.error());
    pruned.HistoryPoints += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < batch) break;
  }
  return pruned;
}

std::string CutOutput(const std::string& output, size_t maxBytes) {
  if (maxBytes == 0 || output.size() <= maxBytes) return output;
  size_t cut = maxBytes;
  // The first byte left out continues a character that starts before it:
  // that character goes too (at most three bytes of it are kept otherwise).
  for (int back = 0;
       back < 3 && cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  if ((static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) cut = maxBytes;  // not UTF-8
  return output.substr(0, cut) +
         fmt::format(fmt::runtime(Store::kOutputCutMarker), cut, output.size());
}

std::expected<void, Error> RecordOutputBytes(Session& s, int64_t taskRow, size_t bytes) {
  TRY_AS(done, s.Exec(kOutputBytesStmt, {taskRow, clamp(bytes)}));
  return {};
}

}  // namespace vantu::server::sql
