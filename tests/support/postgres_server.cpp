/*
 * Runs a private PostgreSQL cluster in a temporary directory, reached through a Unix socket there.
 * Construction finds the programs, makes the directory, runs initdb, appends the settings and
 * starts the server; the first step that fails leaves its reason in problem_ and ends the
 * sequence. A standby takes the same path with a base backup of a running primary in place of
 * initdb. Each PostgreSQL program goes through Run, which reports only success or failure and
 * keeps the output in setup.log.
 */
#include "tests/support/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace brenlow::testing {

namespace fs = std::filesystem;

std::optional<std::string> PostgresServer::FindPrograms() {
  std::error_code ec;
  std::optional<std::string> best;
  int bestVersion = -1;
  // With an error code given, a missing directory yields an empty range instead of an exception,
  // and the result is then nullopt.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    fs::path bin = entry.path() / "bin";
    if (!fs::exists(bin / "initdb", ec) || !fs::exists(bin / "pg_ctl", ec)) continue;
    // Compared as numbers, so 10 beats 9, which a comparison of text would get wrong.
    int version = std::atoi(entry.path().filename().c_str());
    if (version > bestVersion) {
      bestVersion = version;
      best = bin.string();
    }
  }
  return best;
}

PostgresServer::PostgresServer() {
  std::optional<std::string> programs = FindPrograms();
  if (!programs) {
    problem_ = "PostgreSQL server programs (initdb, pg_ctl) not found under /usr/lib/postgresql";
    return;
  }
  programs_ = *programs;
  if (!MakeDirectory()) return;
  if (!Run({programs_ + "/initdb", "-D", directory_ + "/data", "-U", "brenlow", "-A", "trust", "-E",
            "UTF8", "--locale=C", "--no-sync"})) {
    problem_ = "initdb failed: " + Log();
    return;
  }
  // Unix socket in our directory only; no TCP listener at all.
  std::ofstream config(directory_ + "/data/postgresql.conf", std::ios::app);
  // Appended at the end because PostgreSQL takes the last value given for a setting.
  config << "\nlisten_addresses = ''\n"
         << "unix_socket_directories = '" << directory_ << "'\n"
         << "max_connections = 60\n"
         << "shared_buffers = 16MB\n"
         // A test server's data may be lost with the machine; without
         // fsync its restart after a kill skips syncing the whole folder.
         << "fsync = off\n";
  config.close();
  if (!Start()) problem_ = "pg_ctl start failed: " + Log();
}

bool PostgresServer::MakeDirectory() {
  char pattern[] = "/tmp/brenlow-pg-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    problem_ = "mkdtemp failed";
    return false;
  }
  // Set before the steps that can still fail, so the destructor removes the directory in those
  // cases too.
  directory_ = pattern;
  // initdb and the server refuse to run as root. mkdtemp opens the directory to its owner only, so
  // it has to be handed to the user they will run as.
  asNobody_ = ::geteuid() == 0;
  if (asNobody_) {
    struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::chown(directory_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      problem_ = "cannot hand " + directory_ + " to the user nobody";
      return false;
    }
  }
  return true;
}

// Never returns null: a failure is told by problem_ of the returned object. The primary must be
// running, as the backup connects to its socket.
std::unique_ptr<PostgresServer> PostgresServer::StandbyOf(const PostgresServer& primary,
                                                          const std::string& name) {
  std::unique_ptr<PostgresServer> standby(new PostgresServer(NoCluster{}));
  standby->programs_ = primary.programs_;
  if (!standby->MakeDirectory()) return standby;
  // initdb's trust rules let local replication connections in.
  if (!standby->Run({standby->programs_ + "/pg_basebackup", "-D", standby->directory_ + "/data",
                     "-h", primary.directory_, "-U", "brenlow", "-X", "stream", "-R", "-c",
                     "fast"})) {
    standby->problem_ = "pg_basebackup failed: " + standby->Log();
    return standby;
  }
  std::ofstream config(standby->directory_ + "/data/postgresql.conf", std::ios::app);
  // The backup brought along the primary's postgresql.conf, whose socket directory this later line
  // overrides. `name` goes between single quotes as it is, so it must not contain one.
  config << "\nunix_socket_directories = '" << standby->directory_ << "'\n"
         << "cluster_name = '" << name << "'\n";
  config.close();
  if (!standby->Start()) standby->problem_ = "pg_ctl start failed: " + standby->Log();
  return standby;
}

bool PostgresServer::Promote() {
  return Run({programs_ + "/pg_ctl", "-D", directory_ + "/data", "-w", "-t", "60", "promote"});
}

PostgresServer::~PostgresServer() {
  if (running_) Stop();
  if (!directory_.empty()) {
    std::error_code ec;
    fs::remove_all(directory_, ec);
  }
}

std::string PostgresServer::Uri() const {
  return "postgresql:///postgres?host=" + directory_ + "&user=brenlow";
}

bool PostgresServer::Start() {
  // -w makes pg_ctl wait until the server accepts connections, for at most 60 seconds, so a true
  // result means that Uri can be used at once.
  running_ = Run({programs_ + "/pg_ctl", "-D", directory_ + "/data", "-l",
                  directory_ + "/server.log", "-w", "-t", "60", "start"});
  return running_;
}

// Immediate mode skips the shutdown checkpoint, so the next Start goes through crash recovery.
// After a failed stop running_ stays true and the destructor tries again.
bool PostgresServer::Stop() {
  bool stopped =
      Run({programs_ + "/pg_ctl", "-D", directory_ + "/data", "-m", "immediate", "-w", "stop"});
  if (stopped) running_ = false;
  return stopped;
}

bool PostgresServer::Signal(int signal) {
  // The first line of postmaster.pid is the postmaster's PID, the only part read here.
  std::ifstream pidFile(directory_ + "/data/postmaster.pid");
  pid_t postmaster = 0;
  if (!(pidFile >> postmaster) || postmaster <= 0) return false;
  // The postmaster first (so it starts no new process), then each of its
  // children, found by their parent in /proc.
  if (::kill(postmaster, signal) != 0) return false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) != 0) continue;
      // Skips the 5 characters of "PPid:"; atoi passes over the tab, so "PPid:\t412" gives 412.
      if (std::atoi(line.c_str() + 5) == postmaster) {
        ::kill(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())), signal);
      }
      break;
    }
  }
  return true;
}

std::string PostgresServer::Log() const {
  std::ostringstream text;
  for (const char* name : {"/setup.log", "/server.log"}) {
    std::ifstream file(directory_ + name);
    text << file.rdbuf();
  }
  return text.str();
}

bool PostgresServer::Run(const std::vector<std::string>& argv) {
  std::vector<std::string> command;
  if (asNobody_) command = {"/usr/sbin/runuser", "-u", "nobody", "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  // The pointers lead into the strings of `command`, which must not change from here on.
  // Everything that allocates is done before the fork.
  std::vector<char*> args;
  for (std::string& arg : command) args.push_back(arg.data());
  args.push_back(nullptr);
  std::string log = directory_ + "/setup.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The descriptor itself closes on exec, while its copies at 1 and 2 stay open for the program.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // The user nobody may have no access to the directory the test was started in.
    if (::chdir(directory_.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace brenlow::testing
