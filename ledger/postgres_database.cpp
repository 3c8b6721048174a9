// The PostgreSQL backend over libpq: parameters travel apart from the
// statement (PQexecParams' asynchronous form), every value as text.
//
// Every wait is bounded: the connect by libpq's connect_timeout, each
// statement (COMMIT included) by kLedgerStatementBound on our side, so a
// server that stops answering in the middle of a statement (frozen, cable
// pulled, a synchronous standby that never acknowledges) ends the wait with
// a message that names the bound. The connection is then dropped: its state
// is unknown, and a later statement starts on a new one.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "ledger/ledger.h"
#include "ledger/libpq_library.h"
#include "ledger/sql_database.h"

namespace brenlow {
namespace {

using Clock = std::chrono::steady_clock;

// libpq's messages end with a line end.
std::string Trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "unknown PostgreSQL error" : text;
}

std::string Seconds(std::chrono::milliseconds bound) {
  return std::to_string(bound.count() / 1000) + " s";
}

// Every session: waits for a row lock or a table lock of at most 5 s, then
// the statement fails and the operator sees why.
constexpr const char* kSessionSettings = "SET lock_timeout = '5s'";
// Commands that only read: no statement of theirs can write.
constexpr const char* kReadOnlySettings = "SET default_transaction_read_only = on";

// Connects once (bounded by connect_timeout, per host of a multi-host
// string); null with the reason.
PGconn* Connect(const LibpqFunctions& pq, const std::string& connection, std::string& error) {
  // The string's own settings override the connect time-out given first.
  const std::string seconds = std::to_string(kLedgerConnectBound.count() / 1000);
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {seconds.c_str(), connection.c_str(), nullptr};
  PGconn* pg = pq.connectdbParams(keywords, values, 1);
  if (pg == nullptr) {
    error = "ledger unreachable: out of memory";
    return nullptr;
  }
  if (pq.status(pg) != CONNECTION_OK) {
    error = MaskSecrets("ledger unreachable (connect bounded by " + Seconds(kLedgerConnectBound) +
                            "): " + Trimmed(pq.errorMessage(pg)),
                        connection);
    pq.finish(pg);
    return nullptr;
  }
  // Notices (for example "relation already exists, skipping") are not ours
  // to print on a station's terminal.
  pq.setNoticeProcessor(
      pg, [](void*, const char*) {}, nullptr);
  if (pq.setnonblocking(pg, 1) != 0) {
    error = "ledger: " + Trimmed(pq.errorMessage(pg));
    pq.finish(pg);
    return nullptr;
  }
  return pg;
}

class PostgresDatabase : public SqlDatabase {
 public:
  PostgresDatabase(const LibpqFunctions& pq, std::string connection, PGconn* pg, bool readOnly)
      : pq_(pq), connection_(std::move(connection)), pg_(pg), readOnly_(readOnly) {}
  ~PostgresDatabase() override { Drop(); }

  Dialect dialect() const override { return Dialect::kPostgres; }
  bool ConnectionLost() const override { return lost_; }

  std::string Server() const override {
    if (pg_ == nullptr) return {};
    std::string host = pq_.host(pg_) ? pq_.host(pg_) : "";
    std::string port = pq_.port(pg_) ? pq_.port(pg_) : "";
    return host + (port.empty() ? "" : ":" + port);
  }

  bool Execute(std::string_view sql, const SqlParams& params, std::vector<SqlRow>* rows,
               std::string& error) override {
    lost_ = false;
    const bool ends = sql == "COMMIT" || sql == "ROLLBACK";
    if (ends && lostTransaction_) {
      // The server ended the transaction with the connection: nothing to
      // commit or roll back, and a commit did not happen.
      inTransaction_ = lostTransaction_ = false;
      lost_ = true;
      error = "connection to the ledger lost within a transaction; nothing was committed";
      return false;
    }
    // A server that stays unreachable for the whole reconnect window is not
    // a lost connection: the statement was never sent, and sending it again
    // at once would only wait as long again.
    if (!EnsureConnected(error)) return false;
    std::string text(sql);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const SqlValue& value : params) values.push_back(value ? value->c_str() : nullptr);
    const Clock::time_point deadline = Clock::now() + kLedgerStatementBound;
    bool ok = false;
    bool sent = pq_.sendQueryParams(pg_, text.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0) == 1;
    if (!sent || !Flush(deadline, error) || !AwaitResult(deadline, error)) {
      if (error.empty()) error = Trimmed(pq_.errorMessage(pg_));
      LoseConnection(ends, error);
      return false;
    }
    // Every result of the statement; the first error is the one to tell.
    std::string failure;
    bool connectionFailure = false;
    bool any = false;
    while (PGresult* result = pq_.getResult(pg_)) {
      any = true;
      ExecStatusType status = pq_.resultStatus(result);
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (rows && status == PGRES_TUPLES_OK) Collect(result, *rows);
      } else if (failure.empty()) {
        failure = Trimmed(pq_.resultErrorMessage(result));
        connectionFailure = ConnectionFailure(result);
      }
      pq_.clear(result);
    }
    ok = any && failure.empty();
    if (!any) {
      failure = Trimmed(pq_.errorMessage(pg_));
      connectionFailure = true;
    }
    if (!ok) {
      error = failure;
      if (connectionFailure || pq_.status(pg_) != CONNECTION_OK) {
        LoseConnection(ends, error);
        return false;
      }
    }
    // Whether a transaction is open decides whether a lost connection may be
    // re-established before the next statement.
    if (ends) inTransaction_ = false;
    if (ok && sql.substr(0, 5) == "BEGIN") inTransaction_ = true;
    return ok;
  }

  // A BEGIN that fails because the connection went stale while idle did
  // nothing: it is sent once more, on a new connection.
  bool BeginWrite(std::string& error) override {
    if (Execute("BEGIN", {}, nullptr, error)) return true;
    if (!lost_ || inTransaction_ || lostTransaction_) return false;
    return Execute("BEGIN", {}, nullptr, error);
  }

  bool ApplySessionSettings(std::string& error) {
    if (!Execute(kSessionSettings, {}, nullptr, error)) return false;
    return !readOnly_ || Execute(kReadOnlySettings, {}, nullptr, error);
  }

 private:
  // The output buffer sent, within the deadline.
  bool Flush(Clock::time_point deadline, std::string& error) {
    for (;;) {
      int pending = pq_.flush(pg_);
      if (pending == 0) return true;
      if (pending < 0) return false;
      if (!Wait(POLLIN | POLLOUT, deadline, error)) return false;
      if (pq_.consumeInput(pg_) == 0) return false;
    }
  }

  // The whole answer received, within the deadline.
  bool AwaitResult(Clock::time_point deadline, std::string& error) {
    while (pq_.isBusy(pg_)) {
      if (!Wait(POLLIN, deadline, error)) return false;
      if (pq_.consumeInput(pg_) == 0) return false;
    }
    return true;
  }

  bool Wait(short events, Clock::time_point deadline, std::string& error) {
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        error = "the ledger server did not answer within " + Seconds(kLedgerStatementBound);
        return false;
      }
      pollfd fd{pq_.socket(pg_), events, 0};
      int ready = ::poll(&fd, 1, static_cast<int>(left));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        error = "ledger: poll failed";
        return false;
      }
    }
  }

  void Collect(PGresult* result, std::vector<SqlRow>& rows) {
    int count = pq_.ntuples(result);
    int columns = pq_.nfields(result);
    for (int r = 0; r < count; ++r) {
      SqlRow row;
      for (int c = 0; c < columns; ++c) {
        if (pq_.getisnull(result, r, c)) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(std::string(pq_.getvalue(result, r, c),
                                       static_cast<size_t>(pq_.getlength(result, r, c))));
        }
      }
      rows.push_back(std::move(row));
    }
  }

  // The server ended the connection (shut down, restarted, crashed) or
  // the client lost it: no SQL state of a statement error.
  bool ConnectionFailure(const PGresult* result) const {
    if (pq_.status(pg_) != CONNECTION_OK) return true;
    const char* state = result ? pq_.resultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr) return true;
    std::string_view code(state);
    // 08: connection exception; 57P: the server shut down or is shutting
    // down; 25006: a read-only transaction, as a standby (or a primary
    // demoted meanwhile) answers a write.
    return code.substr(0, 2) == "08" || code.substr(0, 3) == "57P" ||
           (code == "25006" && !readOnly_);
  }

  // The connection is gone or in an unknown state: dropped, and the next
  // statement outside a transaction starts on a new one.
  void LoseConnection(bool ends, std::string& error) {
    Drop();
    lost_ = true;
    if (inTransaction_ && !ends) lostTransaction_ = true;
    if (ends) inTransaction_ = false;
    error = "connection to the ledger lost: " + error;
  }

  void Drop() {
    if (pg_ != nullptr) pq_.finish(pg_);
    pg_ = nullptr;
  }

  // A connection lost between operations (server restarted, network cut,
  // failover to a standby) is re-established before the next one, trying
  // every host of the string for up to kLedgerReconnectWindow. Within a
  // transaction it never is: the statements after it would run outside the
  // transaction.
  bool EnsureConnected(std::string& error) {
    if (pg_ != nullptr && pq_.status(pg_) == CONNECTION_OK) return true;
    if (inTransaction_) {
      lostTransaction_ = true;
      error = "connection to the ledger lost within a transaction";
      return false;
    }
    Drop();
    const Clock::time_point deadline = Clock::now() + kLedgerReconnectWindow;
    for (;;) {
      std::string reason;
      pg_ = Connect(pq_, connection_, reason);
      if (pg_ != nullptr) {
        if (ApplySessionSettings(reason)) return true;
        Drop();
      }
      if (Clock::now() + std::chrono::milliseconds(250) >= deadline) {
        error = reason + " (reconnecting for " + Seconds(kLedgerReconnectWindow) + ")";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  const LibpqFunctions& pq_;
  std::string connection_;
  PGconn* pg_;
  bool readOnly_;
  bool inTransaction_ = false;
  bool lost_ = false;             // the last statement failed with the connection
  bool lostTransaction_ = false;  // until the caller's COMMIT or ROLLBACK
};

}  // namespace

std::unique_ptr<SqlDatabase> OpenPostgresDatabase(const std::string& connection, std::string& error,
                                                  bool readOnly) {
  const LibpqFunctions* pq = Libpq(error);
  if (pq == nullptr) {
    error = "ledger: " + error;
    return nullptr;
  }
  PGconn* pg = Connect(*pq, connection, error);
  if (pg == nullptr) {
    error = MaskSecrets(error, connection);
    return nullptr;
  }
  auto database = std::make_unique<PostgresDatabase>(*pq, connection, pg, readOnly);
  if (!database->ApplySessionSettings(error)) {
    error = MaskSecrets(error, connection);
    return nullptr;
  }
  return database;
}

}  // namespace brenlow
