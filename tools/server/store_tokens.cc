// The store's tokens and dashboard sessions, in the SQL both engines speak.
// A token is found by its hash through the table's unique index; a session
// by the hash of its id, joined to its token, so that revoking a token ends
// its sessions at once, in every process on the database.
#include <fmt/format.h>

#include "store_sql.h"

namespace vantu::server::sql::tokens {
namespace {

enum StatementID {
  kTokenAdd = 700,
  kTokenRevoke,
  kTokenFind,
  kTokenList,
  kTokenAny,
  kSessionPrune,
  kSessionAdd,
  kSessionFind,
  kSessionEnd,
};

#define TOKEN_COLUMNS "id, kind, name, role, created_at, revoked_at"

const Statement kAdd{kTokenAdd,
                     "INSERT INTO tokens (kind, name, role, hash, created_at) "
                     "VALUES ($1, $2, $3, $4, $5) "
                     "ON CONFLICT (kind, name) WHERE revoked_at IS NULL DO NOTHING"};
const Statement kRevoke{kTokenRevoke,
                        "UPDATE tokens SET revoked_at = $3 WHERE kind = $1 AND name = $2 AND "
                        "revoked_at IS NULL"};
const Statement kFind{
    kTokenFind, "SELECT " TOKEN_COLUMNS " FROM tokens WHERE hash = $1 AND revoked_at IS NULL"};
const Statement kList{kTokenList, "SELECT " TOKEN_COLUMNS " FROM tokens ORDER BY kind, name, id"};
const Statement kAny{kTokenAny, "SELECT 1 FROM tokens LIMIT 1"};
const Statement kPrune{kSessionPrune, "DELETE FROM sessions WHERE expires_at <= $1"};
const Statement kSession{kSessionAdd,
                         "INSERT INTO sessions (hash, token_id, created_at, expires_at) "
                         "VALUES ($1, $2, $3, $4)"};
const Statement kSessionGet{
    kSessionFind,
    "SELECT t.id, t.kind, t.name, t.role, t.created_at, t.revoked_at FROM sessions s "
    "JOIN tokens t ON t.id = s.token_id WHERE s.hash = $1 AND s.expires_at > $2 AND "
    "t.revoked_at IS NULL AND t.kind = 'operator'"};
const Statement kEnd{kSessionEnd, "DELETE FROM sessions WHERE hash = $1"};

std::string kindName(TokenKind kind) { return kind == TokenKind::kHost ? "host" : "operator"; }

std::string roleName(TokenKind kind, OperatorRole role) {
  if (kind == TokenKind::kHost) return "";
  return role == OperatorRole::kRun ? "run" : "read";
}

Clock::time_point fromNanos(int64_t ns) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

TokenRecord fromRow(const Row& r) {
  TokenRecord t;
  t.ID = r.Int(0);
  t.Kind = r.Text(1) == "host" ? TokenKind::kHost : TokenKind::kOperator;
  t.Name = r.Text(2);
  t.Role = r.Text(3) == "run" ? OperatorRole::kRun : OperatorRole::kRead;
  t.CreatedAt = fromNanos(r.Int(4));
  if (auto revoked = r.OptInt(5)) t.RevokedAt = fromNanos(*revoked);
  return t;
}

std::expected<std::optional<TokenRecord>, Error> findOne(Database& db, const Statement& stmt,
                                                         const std::vector<Value>& params) {
  std::optional<TokenRecord> out;
  auto done = db.Read([&](Session& s) -> std::expected<void, Error> {
    out.reset();
    auto rows = s.Query(stmt, params);
    if (!rows) return std::unexpected(rows.error());
    if (!rows->empty()) out = fromRow(rows->front());
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace

std::expected<void, Error> Add(Database& db, TokenKind kind, const std::string& name,
                               OperatorRole role, const std::string& hash, int64_t now) {
  return db.Write([&](Session& s) -> std::expected<void, Error> {
    auto added = s.Exec(kAdd, {kindName(kind), name, roleName(kind, role), hash, now});
    if (!added) return std::unexpected(added.error());
    if (*added == 0) {
      return std::unexpected(Error(ErrorCode::kFailedPrecondition,
                                   fmt::format("{} {} has a token already", kindName(kind), name)));
    }
    return {};
  });
}

std::expected<bool, Error> Revoke(Database& db, TokenKind kind, const std::string& name,
                                  int64_t now) {
  bool revoked = false;
  auto done = db.Write([&](Session& s) -> std::expected<void, Error> {
    auto changed = s.Exec(kRevoke, {kindName(kind), name, now});
    if (!changed) return std::unexpected(changed.error());
    revoked = *changed > 0;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return revoked;
}

std::expected<std::optional<TokenRecord>, Error> Find(Database& db, const std::string& hash) {
  return findOne(db, kFind, {hash});
}

std::expected<std::vector<TokenRecord>, Error> List(Database& db) {
  std::vector<TokenRecord> out;
  auto done = db.Read([&](Session& s) -> std::expected<void, Error> {
    out.clear();
    auto rows = s.Query(kList, {});
    if (!rows) return std::unexpected(rows.error());
    for (const Row& r : *rows) out.push_back(fromRow(r));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

std::expected<bool, Error> Any(Database& db) {
  bool any = false;
  auto done = db.Read([&](Session& s) -> std::expected<void, Error> {
    auto rows = s.Query(kAny, {});
    if (!rows) return std::unexpected(rows.error());
    any = !rows->empty();
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return any;
}

std::expected<void, Error> AddSession(Database& db, const std::string& hash, int64_t tokenID,
                                      int64_t now, int64_t until) {
  return db.Write([&](Session& s) -> std::expected<void, Error> {
    // Ended sessions go as new ones come, so the table holds live ones only.
    if (auto pruned = s.Exec(kPrune, {now}); !pruned) return std::unexpected(pruned.error());
    if (auto added = s.Exec(kSession, {hash, tokenID, now, until}); !added) {
      return std::unexpected(added.error());
    }
    return {};
  });
}

std::expected<std::optional<TokenRecord>, Error> FindSession(Database& db, const std::string& hash,
                                                             int64_t now) {
  return findOne(db, kSessionGet, {hash, now});
}

std::expected<void, Error> EndSession(Database& db, const std::string& hash) {
  return db.Write([&](Session& s) -> std::expected<void, Error> {
    if (auto ended = s.Exec(kEnd, {hash}); !ended) return std::unexpected(ended.error());
    return {};
  });
}

}  // namespace vantu::server::sql::tokens
