// The SQLite backend: one file, WAL journal, synchronous FULL (a committed
// row survives a power cut), and a busy wait of 5 s before a locked
// database is reported.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "ledger/sql_database.h"

namespace brenlow {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// The statement in SQLite's spelling: "$N" becomes "?N", which SQLite binds
// at index N, as PostgreSQL binds $N. Only the statement text changes; the
// values are bound.
std::string SqliteSpelling(std::string_view sql) {
  std::string text(sql);
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '$' && std::isdigit(static_cast<unsigned char>(text[i + 1]))) text[i] = '?';
  }
  return text;
}

class SqliteDatabase : public SqlDatabase {
 public:
  explicit SqliteDatabase(sqlite3* db) : db_(db) {}
  ~SqliteDatabase() override { sqlite3_close_v2(db_); }

  Dialect dialect() const override { return Dialect::kSqlite; }

  bool Execute(std::string_view sql, const SqlParams& params, std::vector<SqlRow>* rows,
               std::string& error) override {
    std::string text = SqliteSpelling(sql);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &statement, nullptr) !=
        SQLITE_OK) {
      error = sqlite3_errmsg(db_);
      return false;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      int rc = params[i] ? sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i]->data(),
                                             static_cast<int>(params[i]->size()), SQLITE_TRANSIENT)
                         : sqlite3_bind_null(statement, static_cast<int>(i + 1));
      if (rc != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        return false;
      }
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      if (!rows) continue;
      SqlRow row;
      int columns = sqlite3_column_count(statement);
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          const unsigned char* value = sqlite3_column_text(statement, c);
          row.emplace_back(std::string(reinterpret_cast<const char*>(value),
                                       static_cast<size_t>(sqlite3_column_bytes(statement, c))));
        }
      }
      rows->push_back(std::move(row));
    }
    bool ok = rc == SQLITE_DONE;
    if (!ok) error = sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return ok;
  }

  bool BeginWrite(std::string& error) override {
    return Execute("BEGIN IMMEDIATE", {}, nullptr, error);
  }

 private:
  sqlite3* db_;
};

}  // namespace

std::unique_ptr<SqlDatabase> OpenSqliteDatabase(const std::string& path, std::string& error) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);  // the open reports what went wrong
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto database = std::make_unique<SqliteDatabase>(db);
  std::vector<SqlRow> mode;
  if (!database->Execute("PRAGMA journal_mode=WAL", {}, &mode, error) ||
      !database->Execute("PRAGMA synchronous=FULL", {}, nullptr, error)) {
    error = path + ": " + error;
    return nullptr;
  }
  if (mode.empty() || !mode[0][0] || *mode[0][0] != "wal") {
    error = path + ": the database does not take a WAL journal";
    return nullptr;
  }
  return database;
}

std::unique_ptr<SqlDatabase> OpenSqliteDatabaseReadOnly(const std::string& path,
                                                        std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    error = "no ledger file " + path;
    return nullptr;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto database = std::make_unique<SqliteDatabase>(db);
  if (!database->Execute("PRAGMA query_only=1", {}, nullptr, error)) {
    error = path + ": " + error;
    return nullptr;
  }
  return database;
}

}  // namespace brenlow
