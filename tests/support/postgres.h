// postgres.h: a real PostgreSQL server of the test's own, from Debian's
// postgresql package: initdb and pg_ctl in a temporary directory, listening
// on a free loopback port only (and a socket in that directory), trusting
// local connections, without fsync. As root it runs as the `postgres` user
// (or `nobody`), which PostgreSQL requires; the server is stopped when the
// object goes.
//
//   auto pg = PostgresServer::Start();          // nullopt: not installed
//   if (!pg) GTEST_SKIP() << PostgresServer::kMissing;
//   std::string uri = pg->NewDatabase();        // postgres://vantu@127.0.0.1:PORT/db1
//
// Not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/temp_dir.h"

namespace vantu::testsupport {

class PostgresServer {
 public:
  static constexpr char kMissing[] =
      "PostgreSQL's initdb is missing (scripts/setup.sh installs Debian's postgresql)";

  // A running server, or nullptr when PostgreSQL is not installed; a server
  // that is installed but does not start is a test failure (ADD_FAILURE),
  // with its log, and also nullptr.
  static std::unique_ptr<PostgresServer> Start();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  int port() const { return port_; }
  // A new, empty database and its URI; empty on failure (ADD_FAILURE).
  std::string NewDatabase();
  // The server's log so far.
  std::string Log() const;

 private:
  PostgresServer() = default;

  TempDir dir_;
  std::string bin_;
  std::vector<std::string> asUser_;  // the command prefix that drops root
  // Held until the server has stopped; PostgreSQL binds it with SO_REUSEADDR.
  ReservedPort reservedPort_{ReservedPort::Use::kForServer};
  int port_ = 0;
  int databases_ = 0;
  bool running_ = false;
};

}  // namespace vantu::testsupport
