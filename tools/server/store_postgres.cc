// The PostgreSQL engine: a pool of libpq connections, each preparing a
// statement once (PQprepare) and running it with its parameters apart from
// the text (PQexecPrepared), never spliced in. Texts go out and come back
// as raw bytes (binary format, BYTEA columns); numbers go out as decimal
// text and come back in binary. Transactions are READ COMMITTED: every
// statement that changes a task names the state it expects in its WHERE,
// so two processes racing for one row see one winner. A transaction that
// PostgreSQL aborts for a deadlock or a serialization failure is run again,
// at most three times.
#include <fmt/format.h>
#include <libpq-fe.h>

#include <bit>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "store_sql.h"

namespace vantu::server::sql {
namespace {

constexpr size_t kPoolSize = 8;
constexpr int kAttempts = 3;
// pg_advisory_xact_lock's key while the schema is brought up to date.
constexpr int64_t kMigrationLock = 0x76616e7475;  // "vantu"

// Type OIDs of the columns the store reads.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kFloat4 = 700, kFloat8 = 701;

struct Result {
  explicit Result(PGresult* r) : res(r) {}
  ~Result() { PQclear(res); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* res;
};

// The number of the highest $N in `text`.
int parameterCount(const char* text) {
  int highest = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '$') continue;
    int n = 0;
    while (p[1] >= '0' && p[1] <= '9') n = n * 10 + (*++p - '0');
    highest = std::max(highest, n);
  }
  return highest;
}

uint64_t bigEndian(const char* data, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v = (v << 8) | static_cast<unsigned char>(data[i]);
  return v;
}

Value column(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col) != 0) return std::monostate{};
  const char* data = PQgetvalue(res, row, col);
  auto size = static_cast<size_t>(PQgetlength(res, row, col));
  switch (PQftype(res, col)) {
    case kInt8:
      return static_cast<int64_t>(bigEndian(data, 8));
    case kInt4:
      return static_cast<int64_t>(static_cast<int32_t>(bigEndian(data, 4)));
    case kInt2:
      return static_cast<int64_t>(static_cast<int16_t>(bigEndian(data, 2)));
    case kBool:
      return static_cast<int64_t>(data[0] != 0);
    case kFloat8:
      return std::bit_cast<double>(bigEndian(data, 8));
    case kFloat4:
      return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bigEndian(data, 4))));
    case kBytea:
    case kText:
    default:
      return std::string(data, size);
  }
}

class Connection final : public Session {
 public:
  explicit Connection(PGconn* conn) : conn_(conn) {}
  ~Connection() override { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static std::expected<std::unique_ptr<Connection>, Error> Open(const std::string& uri) {
    PGconn* conn = PQconnectdb(uri.c_str());
    auto c = std::make_unique<Connection>(conn);
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
      return std::unexpected(
          Error(ErrorCode::kUnavailable, fmt::format("postgres: {}", c->message())));
    }
    // Notices (a table that already exists) are not the log's business.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    return c;
  }

  bool Broken() const { return PQstatus(conn_) != CONNECTION_OK; }

  // SQLSTATE of the last failure: deadlock or serialization failure.
  bool Retryable() const { return lastState_ == "40P01" || lastState_ == "40001"; }

  std::expected<std::vector<Row>, Error> Query(const Statement& stmt,
                                               const std::vector<Value>& params) override {
    std::vector<Row> rows;
    auto res = run(stmt, params);
    if (!res) return std::unexpected(res.error());
    PGresult* r = (*res)->res;
    int n = PQntuples(r);
    int columns = PQnfields(r);
    rows.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      Row row;
      row.Columns.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) row.Columns.push_back(column(r, i, c));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::expected<int64_t, Error> Exec(const Statement& stmt,
                                     const std::vector<Value>& params) override {
    auto res = run(stmt, params);
    if (!res) return std::unexpected(res.error());
    const char* tuples = PQcmdTuples((*res)->res);
    return tuples[0] == '\0' ? 0 : std::stoll(tuples);
  }

  std::expected<void, Error> Script(std::string_view text) override {
    std::string owned(text);
    Result r{PQexec(conn_, owned.c_str())};
    return check(r.res, "script");
  }

 private:
  std::string message() const {
    std::string m = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return m;
  }

  std::expected<void, Error> check(PGresult* r, std::string_view what) {
    ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      lastState_.clear();
      return {};
    }
    const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    lastState_ = state != nullptr ? state : "";
    std::string why = r != nullptr ? PQresultErrorMessage(r) : message();
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    if (why.empty()) why = message();
    return std::unexpected(Error(Broken() ? ErrorCode::kUnavailable : ErrorCode::kInternal,
                                 fmt::format("postgres: {}: {}", what, why)));
  }

  std::expected<std::unique_ptr<Result>, Error> run(const Statement& stmt,
                                                    const std::vector<Value>& params) {
    const char* text = stmt.Postgres != nullptr ? stmt.Postgres : stmt.Text;
    std::string name = "s" + std::to_string(stmt.Id);
    if (!prepared_.contains(stmt.Id)) {
      Result r{PQprepare(conn_, name.c_str(), text, parameterCount(text), nullptr)};
      if (auto ok = check(r.res, fmt::format("prepare \"{}\"", text)); !ok) {
        return std::unexpected(ok.error());
      }
      prepared_.insert(stmt.Id);
    }
    std::vector<std::string> owned(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<int> lengths(params.size(), 0);
    std::vector<int> formats(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      if (const auto* n = std::get_if<int64_t>(&v)) {
        owned[i] = std::to_string(*n);
      } else if (const auto* d = std::get_if<double>(&v)) {
        owned[i] = fmt::format("{}", *d);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        values[i] = s->data();
        lengths[i] = static_cast<int>(s->size());
        formats[i] = 1;  // the bytes as they are
        continue;
      } else {
        continue;  // NULL
      }
      values[i] = owned[i].c_str();
    }
    auto r = std::make_unique<Result>(PQexecPrepared(conn_, name.c_str(),
                                                     static_cast<int>(params.size()), values.data(),
                                                     lengths.data(), formats.data(), 1));
    if (auto ok = check(r->res, fmt::format("\"{}\"", text)); !ok) {
      if (Broken()) prepared_.clear();
      return std::unexpected(ok.error());
    }
    return r;
  }

  PGconn* conn_;
  std::set<int> prepared_;
  std::string lastState_;
};

class PostgresDatabase final : public Database {
 public:
  explicit PostgresDatabase(std::string uri) : uri_(std::move(uri)) {}

  std::expected<void, Error> Start() {
    auto c = Connection::Open(uri_);
    if (!c) return std::unexpected(c.error());
    MutexLock lock(mu_);
    idle_.push_back(std::move(*c));
    open_ = 1;
    return {};
  }

  Engine Kind() const override { return Engine::kPostgres; }

  std::expected<void, Error> Write(const Work& work) override { return transaction(work, false); }
  std::expected<void, Error> Migrate(const Work& work) override { return transaction(work, true); }

  std::expected<void, Error> Read(const Work& work) override {
    auto c = take();
    if (!c) return std::unexpected(c.error());
    auto done = work(**c);
    give(std::move(*c));
    return done;
  }

 private:
  std::expected<void, Error> transaction(const Work& work, bool migrationLock) {
    for (int attempt = 1;; ++attempt) {
      auto c = take();
      if (!c) return std::unexpected(c.error());
      Connection& conn = **c;
      auto done = [&]() -> std::expected<void, Error> {
        if (auto begun = conn.Script("BEGIN"); !begun) return std::unexpected(begun.error());
        if (migrationLock) {
          std::string text = fmt::format("SELECT pg_advisory_xact_lock({})", kMigrationLock);
          if (auto locked = conn.Script(text); !locked) return std::unexpected(locked.error());
        }
        if (auto worked = work(conn); !worked) return std::unexpected(worked.error());
        return conn.Script("COMMIT");
      }();
      bool retry = !done && conn.Retryable() && attempt < kAttempts;
      if (!done) (void)conn.Script("ROLLBACK");
      give(std::move(*c));
      if (done || !retry) return done;
    }
  }

  // An idle connection, a new one while the pool has room, or the next one
  // given back.
  std::expected<std::unique_ptr<Connection>, Error> take() {
    {
      MutexLock lock(mu_);
      while (idle_.empty() && open_ >= kPoolSize) cv_.Wait(mu_);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      ++open_;
    }
    auto c = Connection::Open(uri_);
    if (!c) {
      MutexLock lock(mu_);
      --open_;
      cv_.NotifyOne();
    }
    return c;
  }

  // Puts a connection back; a broken one is dropped, and the next take opens
  // a new one.
  void give(std::unique_ptr<Connection> c) {
    MutexLock lock(mu_);
    if (c->Broken()) {
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
    cv_.NotifyOne();
  }

  std::string uri_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::expected<std::unique_ptr<Database>, Error> OpenPostgres(const std::string& uri) {
  auto db = std::make_unique<PostgresDatabase>(uri);
  if (auto started = db->Start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<Database>(std::move(db));
}

}  // namespace vantu::server::sql
