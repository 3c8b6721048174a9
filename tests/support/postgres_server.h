// A throw-away PostgreSQL server for tests and benchmarks: Debian's initdb
// and pg_ctl in a fresh temporary directory, listening on a Unix socket in
// that directory only (no TCP), run as the unprivileged user "nobody" when
// the caller is root (the server refuses to run as root). The destructor
// stops the server and removes the directory, also when a test fails.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenlow::testing {

class PostgresServer {
 public:
  // The folder of Debian's server programs (/usr/lib/postgresql/N/bin),
  // the newest when several are installed; nothing when none is.
  static std::optional<std::string> FindPrograms();

  // Creates the cluster and starts the server. Check Started(); Problem()
  // says why not.
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // A streaming standby of `primary` (a base backup of it, following its
  // WAL), named `name` for the primary's synchronous_standby_names, on a
  // socket of its own. Check Started() as for a primary.
  static std::unique_ptr<PostgresServer> StandbyOf(const PostgresServer& primary,
                                                   const std::string& name);
  // Makes a standby the primary (waits until it is).
  bool Promote();

  bool Started() const { return running_; }
  const std::string& Problem() const { return problem_; }

  // A libpq URI for the database "postgres" over the socket.
  std::string Uri() const;
  const std::string& Directory() const { return directory_; }

  // Stops the server at once (as a crash or a pulled cable would look to
  // its clients) and starts it again.
  bool Stop();
  bool Start();

  // Sends `signal` to the server and every process of it (the postmaster
  // leads their process group): SIGSTOP freezes the whole server as a hung
  // machine would look to its clients, SIGCONT thaws it.
  bool Signal(int signal);

  // The server's log, for failure messages.
  std::string Log() const;

 private:
  struct NoCluster {};
  explicit PostgresServer(NoCluster) {}
  bool MakeDirectory();
  bool Run(const std::vector<std::string>& argv);

  std::string programs_;
  std::string directory_;
  bool asNobody_ = false;
  bool running_ = false;
  std::string problem_;
};

}  // namespace brenlow::testing
