// The SQLite engine: one database file in WAL mode, one writer connection
// (SQLite takes one writer at a time anyway; a mutex queues them here
// instead of in busy retries) and a few reader connections, which WAL lets
// read while the writer writes. Each connection prepares a statement once
// and keeps it.
#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "store_sql.h"

namespace vantu::server::sql {
namespace {

constexpr int kReaders = 4;
constexpr int kBusyTimeoutMs = 10'000;

Error sqliteError(sqlite3* db, std::string_view what) {
  return Error(
      ErrorCode::kUnavailable,
      fmt::format("sqlite: {}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// $1, $2, ... as SQLite's ?1, ?2, ...: the same numbered parameters.
std::string sqliteText(const char* text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '$') c = '?';
  }
  return out;
}

class Connection final : public Session {
 public:
  ~Connection() override {
    for (sqlite3_stmt* stmt : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  static std::expected<std::unique_ptr<Connection>, Error> Open(const std::string& path) {
    auto c = std::unique_ptr<Connection>(new Connection());
    int rc =
        sqlite3_open_v2(path.c_str(), &c->db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      return std::unexpected(sqliteError(c->db_, fmt::format("open {}", path)));
    }
    sqlite3_busy_timeout(c->db_, kBusyTimeoutMs);
    // WAL: readers do not wait for the writer; NORMAL: a commit is durable
    // once the WAL is synced at a checkpoint, and never corrupts the file.
    if (auto done = c->Script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !done) {
      return std::unexpected(Error::Wrap(fmt::format("sqlite: {}", path), done.error()));
    }
    return c;
  }

  std::expected<std::vector<Row>, Error> Query(const Statement& stmt,
                                               const std::vector<Value>& params) override {
    std::vector<Row> rows;
    auto done = run(stmt, params, &rows);
    if (!done) return std::unexpected(done.error());
    return rows;
  }

  std::expected<int64_t, Error> Exec(const Statement& stmt,
                                     const std::vector<Value>& params) override {
    auto done = run(stmt, params, nullptr);
    if (!done) return std::unexpected(done.error());
    return sqlite3_changes64(db_);
  }

  std::expected<void, Error> Script(std::string_view text) override {
    std::string owned(text);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      std::string why = message != nullptr ? message : sqlite3_errstr(rc);
      sqlite3_free(message);
      return std::unexpected(Error(ErrorCode::kUnavailable, fmt::format("sqlite: {}", why)));
    }
    return {};
  }

 private:
  Connection() = default;

  std::expected<sqlite3_stmt*, Error> prepared(const Statement& stmt) {
    auto id = static_cast<size_t>(stmt.Id);
    if (id >= cache_.size()) cache_.resize(id + 1, nullptr);
    if (cache_[id] == nullptr) {
      std::string text = sqliteText(stmt.Text);
      if (sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                             SQLITE_PREPARE_PERSISTENT, &cache_[id], nullptr) != SQLITE_OK) {
        return std::unexpected(sqliteError(db_, fmt::format("prepare \"{}\"", stmt.Text)));
      }
    }
    return cache_[id];
  }

  std::expected<void, Error> run(const Statement& stmt, const std::vector<Value>& params,
                                 std::vector<Row>* rows) {
    auto p = prepared(stmt);
    if (!p) return std::unexpected(p.error());
    sqlite3_stmt* st = *p;
    // Reset when done, whatever happens, so no statement holds a read open.
    struct Reset {
      sqlite3_stmt* st;
      ~Reset() {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
      }
    } reset{st};
    for (size_t i = 0; i < params.size(); ++i) {
      int n = static_cast<int>(i + 1);
      int rc = SQLITE_OK;
      const Value& v = params[i];
      if (const auto* x = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(st, n, *x);
      } else if (const auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(st, n, *d);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(st, n, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_null(st, n);
      }
      if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, "bind"));
    }
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) {
        return std::unexpected(sqliteError(db_, fmt::format("\"{}\"", stmt.Text)));
      }
      if (rows == nullptr) continue;
      Row row;
      int columns = sqlite3_column_count(st);
      row.Columns.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER:
            row.Columns.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, c)));
            break;
          case SQLITE_FLOAT:
            row.Columns.emplace_back(sqlite3_column_double(st, c));
            break;
          case SQLITE_NULL:
            row.Columns.emplace_back(std::monostate{});
            break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            int size = sqlite3_column_bytes(st, c);
            row.Columns.emplace_back(
                std::string(text != nullptr ? text : "", static_cast<size_t>(size)));
          }
        }
      }
      rows->push_back(std::move(row));
    }
  }

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> cache_;
};

// Runs `work` between BEGIN (IMMEDIATE for a writer, so that the write lock
// is taken at once and not upgraded later) and COMMIT, or ROLLBACK when it
// fails.
std::expected<void, Error> transaction(Connection& c, const Work& work, bool write) {
  if (auto begun = c.Script(write ? "BEGIN IMMEDIATE" : "BEGIN"); !begun) {
    return std::unexpected(begun.error());
  }
  auto done = work(c);
  if (!done) {
    (void)c.Script("ROLLBACK");
    return std::unexpected(done.error());
  }
  if (auto committed = c.Script("COMMIT"); !committed) {
    (void)c.Script("ROLLBACK");
    return std::unexpected(committed.error());
  }
  return {};
}

class SqliteDatabase final : public Database {
 public:
  static std::expected<std::unique_ptr<SqliteDatabase>, Error> Open(const std::string& path) {
    auto db = std::unique_ptr<SqliteDatabase>(new SqliteDatabase());
    auto writer = Connection::Open(path);
    if (!writer) return std::unexpected(writer.error());
    {
      MutexLock lock(db->writeMu_);
      db->writer_ = std::move(*writer);
    }
    for (int i = 0; i < kReaders; ++i) {
      auto reader = Connection::Open(path);
      if (!reader) return std::unexpected(reader.error());
      MutexLock lock(db->readMu_);
      db->idle_.push_back(std::move(*reader));
    }
    return db;
  }

  Engine Kind() const override { return Engine::kSqlite; }

  std::expected<void, Error> Write(const Work& work) override {
    MutexLock lock(writeMu_);
    return transaction(*writer_, work, true);
  }

  std::expected<void, Error> Migrate(const Work& work) override { return Write(work); }

  std::expected<void, Error> Read(const Work& work) override {
    std::unique_ptr<Connection> c;
    {
      MutexLock lock(readMu_);
      while (idle_.empty()) readCv_.Wait(readMu_);
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    auto done = transaction(*c, work, false);
    {
      MutexLock lock(readMu_);
      idle_.push_back(std::move(c));
    }
    readCv_.NotifyOne();
    return done;
  }

 private:
  SqliteDatabase() = default;

  Mutex writeMu_;
  std::unique_ptr<Connection> writer_ PT_GUARDED_BY(writeMu_);
  Mutex readMu_;
  CondVar readCv_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(readMu_);
};

}  // namespace

std::expected<std::unique_ptr<Database>, Error> OpenSqlite(const std::string& path) {
  auto db = SqliteDatabase::Open(path);
  if (!db) return std::unexpected(db.error());
  return std::unique_ptr<Database>(std::move(*db));
}

}  // namespace vantu::server::sql
