// A build without libpq: no PostgreSQL engine.
#include "store_sql.h"

namespace vantu::server::sql {

std::expected<std::unique_ptr<Database>, Error> OpenPostgres(const std::string&) {
  return std::unexpected(
      Error(ErrorCode::kInvalidArgument, "-db postgres://: this build has no PostgreSQL engine"));
}

}  // namespace vantu::server::sql
