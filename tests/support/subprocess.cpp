/*
 * Runs a child program through posix_spawnp with pipes on its standard streams. The constructor
 * leaves pid_ at -1 when it fails, and the other methods rely on that. Output passes through
 * buffered_, so what ReadLine read past a newline is kept for the next ReadLine or ReadAll. Wait()
 * stores the status because a child can be reaped only once.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace brenlow::testing {

namespace {

// "PATH=/bin" gives "PATH"; an entry without "=" comes back whole.
std::string VariableName(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv,
                       const std::vector<std::string>& extraEnvironment) {
  if (argv.empty()) return;
  int in[2];
  int out[2];
  // O_CLOEXEC keeps these descriptors out of started programs. A child that inherited the write
  // end of its own stdin would never see end of file there. The dup2 copies made below do not
  // carry the flag, so they survive.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    bool replaced = false;
    for (const std::string& extra : extraEnvironment) {
      // An inherited variable that is overridden is left out, as with two entries of one name it
      // would be unclear which the child sees.
      if (VariableName(extra) == VariableName(text)) replaced = true;
    }
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  // The pointers lead into the strings of environment, so that vector must not change until the
  // spawn is done. The same holds for arguments.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  std::vector<char*> args;
  for (std::string& argument : arguments) args.push_back(argument.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up the child's ends: while out[1] stayed open here, reading would never
  // reach the end of the output.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  pid_ = pid;
  stdin_ = in[1];
  stdout_ = out[0];
}

Subprocess::~Subprocess() {
  CloseStdin();
  if (pid_ > 0 && !status_) {
    // Give a child that ends on stdin EOF a moment, then make sure.
    for (int i = 0; i < 20 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_ >= 0) close(stdout_);
}

std::optional<std::string> Subprocess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the timeout and the pipe, so a buffered line is returned even with a timeout
    // of 0 or after the child closed its output.
    size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (stdout_ < 0) return std::nullopt;
    // Worked out anew each round, so output that trickles in cannot stretch the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{stdout_, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t got = read(stdout_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(stdout_);
      stdout_ = -1;
      // The next round finds no newline and returns nothing; an unfinished last line stays in
      // buffered_, where ReadAll() can fetch it.
      continue;
    }
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

// Starts with what ReadLine left over, then blocks without a time limit until the write end is
// closed everywhere, also in processes the child started.
std::string Subprocess::ReadAll() {
  std::string all = std::move(buffered_);
  buffered_.clear();
  while (stdout_ >= 0) {
    char chunk[4096];
    ssize_t got = read(stdout_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(stdout_);
      stdout_ = -1;
      break;
    }
    all.append(chunk, static_cast<size_t>(got));
  }
  return all;
}

void Subprocess::CloseStdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

void Subprocess::Signal(int signal) {
  // Once reaped, the child's pid may belong to another process, so nothing is sent after Wait().
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

int Subprocess::Wait() {
  if (pid_ <= 0) return -1;
  if (!status_) {
    int raw = 0;
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    // Exit status 3 gives 3; a child ended by SIGKILL (9) gives 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  return *status_;
}

int RunCommand(const std::vector<std::string>& argv, std::string* output,
               const std::vector<std::string>& extraEnvironment) {
  Subprocess child(argv, extraEnvironment);
  if (!child.Started()) return -1;
  // Closed first so that a command reading stdin sees end of file instead of waiting. The output
  // is drained before Wait(), because a child facing a full pipe would block and never exit.
  child.CloseStdin();
  std::string text = child.ReadAll();
  if (output != nullptr) output->append(text);
  return child.Wait();
}

}  // namespace brenlow::testing
