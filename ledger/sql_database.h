// One connection to an SQL database, as the ledger uses it: statements with
// numbered parameters ($1, $2, ...) whose values are bound, never pasted,
// rows read as texts, and write transactions. The SQLite and PostgreSQL
// backends take the same statement texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow {

using SqlValue = std::optional<std::string>;  // nothing is NULL
using SqlRow = std::vector<SqlValue>;
using SqlParams = std::vector<SqlValue>;

class SqlDatabase {
 public:
  enum class Dialect { kSqlite, kPostgres };

  virtual ~SqlDatabase() = default;
  virtual Dialect dialect() const = 0;

  // Runs one statement; its rows go to `rows` when given. False with the
  // reason in `error`.
  virtual bool Execute(std::string_view sql, const SqlParams& params, std::vector<SqlRow>* rows,
                       std::string& error) = 0;

  // Starts a transaction that writes: SQLite takes the write lock at once
  // (BEGIN IMMEDIATE), so two stations never deadlock upgrading a read lock.
  virtual bool BeginWrite(std::string& error) = 0;
  bool Commit(std::string& error) { return Execute("COMMIT", {}, nullptr, error); }
  // Best effort; a transaction on a lost connection is gone already.
  void Rollback() {
    std::string ignored;
    Execute("ROLLBACK", {}, nullptr, ignored);
  }

  // True when the last statement failed because the connection to the
  // server was lost or its answer did not come in time: whether it took
  // effect is unknown. The next statement outside a transaction reconnects.
  virtual bool ConnectionLost() const { return false; }
  // The server that answered ("host:port" or the socket folder), for
  // messages; empty for a file.
  virtual std::string Server() const { return {}; }
};

// Opens the SQLite file. Writing: created with its folder when missing,
// with the umask's permissions and the folder's group. Read-only: never
// created; a missing file is an error, and a file on a read-only mount is
// read as it stands.
std::unique_ptr<SqlDatabase> OpenSqliteDatabase(const std::string& path, std::string& error,
                                                bool readOnly = false);
// Opens an existing SQLite file for reading only: nothing is created, and
// no statement may write (an archived copy on a read-only mount reads too).
std::unique_ptr<SqlDatabase> OpenSqliteDatabaseReadOnly(const std::string& path,
                                                        std::string& error);
// Connects to PostgreSQL with a libpq connection string or URI (several
// hosts allowed). Read-only: every transaction of the session is.
std::unique_ptr<SqlDatabase> OpenPostgresDatabase(const std::string& connection, std::string& error,
                                                  bool readOnly = false);

}  // namespace brenlow
