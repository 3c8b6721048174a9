// The PostgreSQL backend over libpq: parameters travel apart from the
// statement (PQexecParams), every value as text.
#include <libpq-fe.h>

#include <string>

#include "ledger/sql_database.h"

namespace brenlow {
namespace {

// libpq's messages end with a line end.
std::string Trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown PostgreSQL error" : text;
}

// Every session: waits for a row lock or a table lock of at most 5 s, then
// the statement fails and the operator sees why.
constexpr const char* kSessionSettings = "SET lock_timeout = '5s'";

class PostgresDatabase : public SqlDatabase {
 public:
  explicit PostgresDatabase(PGconn* connection) : connection_(connection) {}
  ~PostgresDatabase() override { PQfinish(connection_); }

  Dialect dialect() const override { return Dialect::kPostgres; }

  bool Execute(std::string_view sql, const SqlParams& params, std::vector<SqlRow>* rows,
               std::string& error) override {
    const bool ends = sql == "COMMIT" || sql == "ROLLBACK";
    if (ends && lostTransaction_) {
      // The server ended the transaction with the connection: nothing to
      // commit or roll back, and a commit did not happen.
      inTransaction_ = lostTransaction_ = false;
      error = "connection to the ledger lost within a transaction; nothing was committed";
      return false;
    }
    if (!EnsureConnected(error)) return false;
    std::string text(sql);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const SqlValue& value : params) values.push_back(value ? value->c_str() : nullptr);
    PGresult* result = PQexecParams(connection_, text.c_str(), static_cast<int>(values.size()),
                                    nullptr, values.data(), nullptr, nullptr, 0);
    ExecStatusType status = PQresultStatus(result);
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok) {
      error = result ? Trimmed(PQresultErrorMessage(result)) : Trimmed(PQerrorMessage(connection_));
      if (ConnectionFailure(result)) {
        stale_ = true;
        if (inTransaction_ && !ends) lostTransaction_ = true;
        error = "connection to the ledger lost: " + error;
      }
    } else if (rows && status == PGRES_TUPLES_OK) {
      int count = PQntuples(result);
      int columns = PQnfields(result);
      for (int r = 0; r < count; ++r) {
        SqlRow row;
        for (int c = 0; c < columns; ++c) {
          if (PQgetisnull(result, r, c)) {
            row.emplace_back(std::nullopt);
          } else {
            row.emplace_back(std::string(PQgetvalue(result, r, c),
                                         static_cast<size_t>(PQgetlength(result, r, c))));
          }
        }
        rows->push_back(std::move(row));
      }
    }
    PQclear(result);
    // Whether a transaction is open decides whether a lost connection may be
    // re-established before the next statement.
    if (ends) inTransaction_ = false;
    if (ok && sql.substr(0, 5) == "BEGIN") inTransaction_ = true;
    return ok;
  }

  // A connection that went stale while idle (the server restarted since
  // the last operation) shows it only when used: a BEGIN that fails that
  // way did nothing, so it is sent once more on a new connection.
  bool BeginWrite(std::string& error) override {
    if (Execute("BEGIN", {}, nullptr, error)) return true;
    if (!stale_ || inTransaction_) return false;
    return Execute("BEGIN", {}, nullptr, error);
  }

  bool ApplySessionSettings(std::string& error) {
    return Execute(kSessionSettings, {}, nullptr, error);
  }

 private:
  // A connection lost between operations (server restarted, network cut) is
  // re-established once before the next one. Within a transaction it never
  // is: the statements after it would run outside the transaction.
  // The server ended the connection (shut down, restarted, crashed) or
  // the client lost it: no SQL state of a statement error.
  bool ConnectionFailure(const PGresult* result) const {
    if (PQstatus(connection_) != CONNECTION_OK) return true;
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr) return true;
    std::string_view code(state);
    return code.substr(0, 2) == "08" || code.substr(0, 3) == "57P";
  }

  bool EnsureConnected(std::string& error) {
    if (PQstatus(connection_) == CONNECTION_OK && !stale_) return true;
    if (inTransaction_) {
      lostTransaction_ = true;
      error = "connection to the ledger lost within a transaction";
      return false;
    }
    PQreset(connection_);
    stale_ = false;
    inTransaction_ = false;
    if (PQstatus(connection_) != CONNECTION_OK) {
      stale_ = true;
      error = "ledger unreachable: " + Trimmed(PQerrorMessage(connection_));
      return false;
    }
    PGresult* result = PQexec(connection_, kSessionSettings);
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok) error = Trimmed(PQresultErrorMessage(result));
    PQclear(result);
    return ok;
  }

  PGconn* connection_;
  bool inTransaction_ = false;
  bool stale_ = false;            // the next operation reconnects first
  bool lostTransaction_ = false;  // until the caller's COMMIT or ROLLBACK
};

}  // namespace

std::unique_ptr<SqlDatabase> OpenPostgresDatabase(const std::string& connection,
                                                  std::string& error) {
  // The string's own settings override the connect time-out given first.
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"5", connection.c_str(), nullptr};
  PGconn* pg = PQconnectdbParams(keywords, values, 1);
  if (pg == nullptr) {
    error = "ledger unreachable: out of memory";
    return nullptr;
  }
  if (PQstatus(pg) != CONNECTION_OK) {
    error = "ledger unreachable: " + Trimmed(PQerrorMessage(pg));
    PQfinish(pg);
    return nullptr;
  }
  // Notices (for example "relation already exists, skipping") are not ours
  // to print on a station's terminal.
  PQsetNoticeProcessor(
      pg, [](void*, const char*) {}, nullptr);
  auto database = std::make_unique<PostgresDatabase>(pg);
  if (!database->ApplySessionSettings(error)) return nullptr;
  return database;
}

}  // namespace brenlow
