// A child process for tests, with its stdin and stdout (stderr merged in)
// connected to pipes. The destructor closes stdin, then kills the child if it
// is still running and reaps it, so a failing test leaves no process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brenlow::testing {

class Subprocess {
 public:
  // Starts argv[0] (looked up in PATH) with the current environment plus
  // `extraEnvironment` ("NAME=value" entries, which take precedence).
  explicit Subprocess(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extraEnvironment = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The next line of output without its newline, or nothing when the child
  // closed its output or `timeout` passed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Everything the child writes until it closes its output.
  std::string ReadAll();
  void CloseStdin();
  void Signal(int signal);
  // Waits for the child to end: its exit status, or 128 + the signal that
  // ended it; -1 when it never started.
  int Wait();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// Runs argv to completion; returns its exit status and appends its output
// (stdout and stderr) to `output` when given.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::vector<std::string>& extraEnvironment = {});

}  // namespace brenlow::testing
