// store_sql.h: the store's SQL, and what an engine gives it to run on.
//
// The store (store_sql.cc) is written once, in the SQL both engines speak
// (RETURNING, ON CONFLICT upserts, partial indexes, CAST), with the few
// statements that differ given per engine. An engine (store_sqlite.cc,
// store_postgres.cc) brings connections: a Session runs a prepared
// statement with its parameters, bound, never spliced into the text. Every
// statement is written with $1, $2, ... placeholders.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "store.h"

namespace vantu::server::sql {

enum class Engine { kSqlite, kPostgres };

// A parameter or a column value: NULL, an integer, a real or a text.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

struct Row {
  std::vector<Value> Columns;

  bool IsNull(size_t i) const { return std::holds_alternative<std::monostate>(Columns.at(i)); }
  int64_t Int(size_t i) const;       // 0 for NULL
  double Real(size_t i) const;       // 0 for NULL; an integer column converts
  std::string Text(size_t i) const;  // "" for NULL
  std::optional<int64_t> OptInt(size_t i) const;
  std::optional<std::string> OptText(size_t i) const;
};

// A statement, prepared once per connection: `id` is its index in the
// engine's cache, `postgres` its text there when it differs.
struct Statement {
  int Id;
  const char* Text;
  const char* Postgres = nullptr;
};

// One connection. Not thread-safe: a Session is used by one call at a time.
class Session {
 public:
  virtual ~Session() = default;
  // Runs `stmt` with `params` and returns its rows.
  [[nodiscard]] virtual std::expected<std::vector<Row>, Error> Query(
      const Statement& stmt, const std::vector<Value>& params) = 0;
  // Runs `stmt` and returns the number of rows it changed.
  [[nodiscard]] virtual std::expected<int64_t, Error> Exec(const Statement& stmt,
                                                           const std::vector<Value>& params) = 0;
  // Runs a script of several statements without parameters (migrations).
  [[nodiscard]] virtual std::expected<void, Error> Script(std::string_view text) = 0;
};

using Work = std::function<std::expected<void, Error>(Session&)>;

class Database {
 public:
  virtual ~Database() = default;
  virtual Engine Kind() const = 0;
  // Runs `work` in one transaction that may write, committed when it
  // succeeds and rolled back when it fails.
  [[nodiscard]] virtual std::expected<void, Error> Write(const Work& work) = 0;
  // Runs `work`, which only reads, on a consistent snapshot.
  [[nodiscard]] virtual std::expected<void, Error> Read(const Work& work) = 0;
  // Runs `work` as Write does, holding the database's migration lock (one
  // process at a time), for bringing the schema up to date.
  [[nodiscard]] virtual std::expected<void, Error> Migrate(const Work& work) = 0;
};

// The engines. `target` is the path or the connection URI.
[[nodiscard]] std::expected<std::unique_ptr<Database>, Error> OpenSqlite(const std::string& path);
[[nodiscard]] std::expected<std::unique_ptr<Database>, Error> OpenPostgres(const std::string& uri);

// The numbered migrations, oldest first: element i takes the schema from
// version i to i + 1.
std::vector<std::string_view> Migrations(Engine engine);

// The store over `db`, its schema brought up to date.
[[nodiscard]] std::expected<std::unique_ptr<Store>, Error> OpenSqlStore(
    std::unique_ptr<Database> db, StoreOptions options);

// ---- Tokens and operator sessions (store_tokens.cc) ----
// Statement ids from 700 on, apart from store_sql.cc's.
namespace tokens {

[[nodiscard]] std::expected<void, Error> Add(Database& db, TokenKind kind, const std::string& name,
                                             OperatorRole role, const std::string& hash,
                                             int64_t now);
[[nodiscard]] std::expected<bool, Error> Revoke(Database& db, TokenKind kind,
                                                const std::string& name, int64_t now);
[[nodiscard]] std::expected<std::optional<TokenRecord>, Error> Find(Database& db,
                                                                    const std::string& hash);
[[nodiscard]] std::expected<std::vector<TokenRecord>, Error> List(Database& db);
[[nodiscard]] std::expected<bool, Error> Any(Database& db);
[[nodiscard]] std::expected<void, Error> AddSession(Database& db, const std::string& hash,
                                                    int64_t tokenID, int64_t now, int64_t until);
[[nodiscard]] std::expected<std::optional<TokenRecord>, Error> FindSession(Database& db,
                                                                           const std::string& hash,
                                                                           int64_t now);
[[nodiscard]] std::expected<void, Error> EndSession(Database& db, const std::string& hash);

}  // namespace tokens

}  // namespace vantu::server::sql
