// engine_fixture.h: a test that runs once on each store engine, on a fresh
// database: a SQLite file in a temporary directory, or a database on a
// PostgreSQL server the test starts itself (skipped, with the reason, where
// the build has no PostgreSQL engine or the machine no PostgreSQL).
//
//   class MyTest : public EngineTest {};
//   TEST_P(MyTest, Works) { auto store = Open(); ... }
//   INSTANTIATE_TEST_SUITE_P(Engines, MyTest, kEngines, EngineName);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store.h"
#include "support/postgres.h"
#include "support/temp_dir.h"

namespace vantu::server {

enum class Engine { kSqlite, kPostgres };

inline const auto kEngines = ::testing::Values(Engine::kSqlite, Engine::kPostgres);

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "SQLite" : "PostgreSQL";
}

class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::kSqlite) {
      url_ = "sqlite:" + (dir_.path() / "vantu.db").string();
      return;
    }
#ifndef VANTU_WITH_POSTGRES
    GTEST_SKIP() << "this build has no PostgreSQL engine";
#endif
    pg_ = testsupport::PostgresServer::Start();
    if (!pg_) {
      if (!HasFailure()) GTEST_SKIP() << testsupport::PostgresServer::kMissing;
      return;
    }
    url_ = pg_->NewDatabase();
    ASSERT_FALSE(url_.empty());
  }

  // A store on the test's database (one more server process, when called
  // again); null, the test failed, when it cannot be opened.
  std::unique_ptr<Store> Open(StoreOptions options = {}) {
    auto store = OpenStore(url_, std::move(options));
    if (!store) {
      ADD_FAILURE() << url_ << ": " << store.error().Message();
      return nullptr;
    }
    return std::move(*store);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::PostgresServer> pg_;
  std::string url_;  // the database, as -db names it
};

}  // namespace vantu::server
