// The SQLite backend: one file, WAL journal, synchronous FULL (a committed
// row survives a power cut), and a busy wait of 5 s before a locked
// database is reported.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Creates a missing ledger file as the program's other files are made: the
// permissions of the umask (0666 masked; a group-writable umask lets the
// accounts of the group share the station's ledger) and the folder's group
// when it differs from ours (a shared folder's group, as with the setgid
// bit). SQLite on its own would make it 0644 whatever the umask.
bool CreateLedgerFile(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return true;
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  struct stat folderStat {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &folderStat) == 0 &&
      folderStat.st_gid != ::getegid()) {
    // Allowed when we belong to the folder's group; otherwise the file keeps
    // ours, and the umask alone decides who may write it.
    [[maybe_unused]] int ignored = ::fchown(fd, static_cast<uid_t>(-1), folderStat.st_gid);
  }
  ::close(fd);
  return true;
}

// SQLite makes the journal files (-wal, -shm) with the database file's
// permissions but with the creator's group; the accounts that share the
// file by its group need them in that group as well.
void AlignCompanionFiles(const std::string& path) {
  struct stat database {};
  if (::stat(path.c_str(), &database) != 0) return;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = path + suffix;
    struct stat st {};
    if (::stat(companion.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (st.st_gid != database.st_gid) {
      [[maybe_unused]] int ignored =
          ::chown(companion.c_str(), static_cast<uid_t>(-1), database.st_gid);
    }
    if ((st.st_mode & 0777) != (database.st_mode & 0777)) {
      ::chmod(companion.c_str(), database.st_mode & 0777);
    }
  }
}

std::unique_ptr<SqlDatabase> OpenReadOnly(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "no ledger at " + path + ": " + std::strerror(errno) +
            " (commands that only read never create one)";
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "no ledger at " + path + ": not a regular file";
    return nullptr;
  }
  // First as a reader among writers; where SQLite cannot make the shared
  // memory file beside it (a read-only mount, a folder we may not write), as
  // an immutable file: an archived copy, which nobody writes meanwhile.
  for (const char* form : {"file:%s?mode=ro", "file:%s?immutable=1"}) {
    std::string uri;
    for (char c : path) {
      // The path as a URI path: the characters SQLite's URI parser reads.
      if (c == '%' || c == '?' || c == '#') {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
        uri += escaped;
      } else {
        uri += c;
      }
    }
    std::string name(form);
    name.replace(name.find("%s"), 2, uri);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
      error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      continue;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    auto database = std::make_unique<SqliteDatabase>(db);
    std::vector<SqlRow> probe;
    if (database->Execute("SELECT count(*) FROM sqlite_master", {}, &probe, error)) {
      return database;
    }
    error = path + ": " + error;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<SqlDatabase> OpenSqliteDatabase(const std::string& path, std::string& error,
                                                bool readOnly) {
  if (readOnly) return OpenReadOnly(path, error);
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);  // the open reports what went wrong
  }
  if (!CreateLedgerFile(path, error)) return nullptr;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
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
  // A read makes SQLite open the journal files now, so they can be aligned.
  if (!database->Execute("SELECT count(*) FROM sqlite_master", {}, nullptr, error)) {
    error = path + ": " + error;
    return nullptr;
  }
  AlignCompanionFiles(path);
  return database;
}

std::unique_ptr<SqlDatabase> OpenSqliteDatabaseReadOnly(const std::string& path,
                                                        std::string& error) {
  std::unique_ptr<SqlDatabase> database = OpenReadOnly(path, error);
  if (database && !database->Execute("PRAGMA query_only=1", {}, nullptr, error)) {
    error = path + ": " + error;
    return nullptr;
  }
  return database;
}

}  // namespace brenlow
