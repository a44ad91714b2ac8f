#include "store.h"

#include <fmt/format.h>

#include <utility>

#include "store_sql.h"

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
    case TaskState::kLost:
      return "lost";
  }
  return "unknown";
}

std::optional<TaskState> ParseTaskState(std::string_view name) {
  for (TaskState s : {TaskState::kPending, TaskState::kDispatched, TaskState::kDone,
                      TaskState::kCancelled, TaskState::kLost}) {
    if (TaskStateName(s) == name) return s;
  }
  return std::nullopt;
}

std::expected<std::vector<TaskRecord>, Error> Store::TakePending(const std::string& hostname,
                                                                 Clock::time_point now) {
  if (auto polled = RecordPoll(hostname, now); !polled) {
    return std::unexpected(polled.error());
  }
  auto claim = ClaimPending(hostname, now);
  if (!claim) {
    return std::unexpected(claim.error());
  }
  if (auto committed = CommitClaim(*claim, now); !committed) {
    return std::unexpected(committed.error());
  }
  for (TaskRecord& t : claim->Tasks) {
    t.State = TaskState::kDispatched;
    t.DispatchedAt = now;
  }
  return std::move(claim->Tasks);
}

std::expected<std::unique_ptr<Store>, Error> OpenStore(std::string_view url, StoreOptions options) {
  std::expected<std::unique_ptr<sql::Database>, Error> db = std::unexpected(Error(
      ErrorCode::kInvalidArgument, fmt::format("-db {}: want sqlite:PATH or postgres://...", url)));
  if (url.starts_with("sqlite:")) {
    std::string path(url.substr(7));
    if (path.empty()) {
      return std::unexpected(Error(ErrorCode::kInvalidArgument, "-db sqlite:: no path"));
    }
    db = sql::OpenSqlite(path);
  } else if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    db = sql::OpenPostgres(std::string(url));
  }
  if (!db) {
    return std::unexpected(db.error());
  }
  return sql::OpenSqlStore(std::move(*db), std::move(options));
}

int CurrentSchemaVersion() {
  return static_cast<int>(sql::Migrations(sql::Engine::kSqlite).size());
}

}  // namespace vantu::server
