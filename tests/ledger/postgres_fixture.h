// The PostgreSQL server of the db tests: one for the whole program
// (Debian's initdb and pg_ctl in a temporary directory, Unix socket only,
// removed at the end), started when the first test needs it, and a
// database of its own for each test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/sql_database.h"
#include "tests/support/postgres_server.h"

namespace brenlow::testing {

inline constexpr int32_t kIpcType = 60001;

// The server, started once when the first test needs it and stopped when
// the program ends (ledger_postgres_test.cpp registers it).
class ServerEnvironment : public ::testing::Environment {
 public:
  static PostgresServer* Get() {
    if (!server_ && PostgresServer::FindPrograms()) server_ = new PostgresServer();
    return server_;
  }
  void TearDown() override {
    delete server_;
    server_ = nullptr;
  }

 private:
  static inline PostgresServer* server_ = nullptr;
};

// A fresh database on the server, named by the test; "" and a skip or a
// failure when there is no server.
inline std::string FreshDatabase() {
  PostgresServer* server = ServerEnvironment::Get();
  if (server == nullptr) return {};
  if (!server->Started() && !server->Start()) return {};
  static int count = 0;
  std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++count);
  std::string error;
  std::unique_ptr<SqlDatabase> admin = OpenPostgresDatabase(server->Uri(), error);
  // The name is made here from digits, never from input.
  if (!admin || !admin->Execute("CREATE DATABASE " + name, {}, nullptr, error)) {
    ADD_FAILURE() << error;
    return {};
  }
  return "postgresql:///" + name + "?host=" + server->Directory() + "&user=brenlow";
}

#define REQUIRE_SERVER(uri)                                                                \
  if (!PostgresServer::FindPrograms()) {                                                   \
    GTEST_SKIP() << "PostgreSQL server programs not installed (scripts/setup installs "    \
                    "postgresql); the db tests need them";                                 \
  }                                                                                        \
  ASSERT_TRUE(ServerEnvironment::Get()->Started()) << ServerEnvironment::Get()->Problem(); \
  const std::string uri = FreshDatabase();                                                 \
  ASSERT_FALSE(uri.empty())

inline std::unique_ptr<Ledger> Open(const std::string& uri) {
  std::string error;
  std::unique_ptr<Ledger> ledger = OpenLedger({LedgerLocation::Kind::kPostgres, uri}, error);
  EXPECT_TRUE(ledger) << error;
  return ledger;
}

inline std::vector<SqlRow> Query(const std::string& uri, const std::string& sql) {
  std::string error;
  std::unique_ptr<SqlDatabase> db = OpenPostgresDatabase(uri, error);
  std::vector<SqlRow> rows;
  EXPECT_TRUE(db && db->Execute(sql, {}, &rows, error)) << error;
  return rows;
}

}  // namespace brenlow::testing
