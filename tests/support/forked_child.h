// Test bodies run in forked children that report to the test one line per
// event over a pipe: several processes on one file or database, and
// processes killed at any moment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brenlow::testing {

// Runs `body` in a child process whose output goes to a pipe; the child
// exits 0 when `body` returns. Returns the child and the pipe's read end,
// or {-1, -1} when no pipe could be made.
std::pair<pid_t, int> SpawnChild(const std::function<void(int out)>& body);

// Writes `line` and a newline in one write, below PIPE_BUF: lines of
// several children on one pipe are never interleaved.
void WriteLine(int fd, const std::string& line);

// Reads until the writer's end closes, then closes `fd`; `text` holds what
// was read before. The lines without their newlines.
std::vector<std::string> ReadLines(int fd, std::string text = {});

// Waits for the child to end; its wait status.
int WaitForChild(pid_t pid);

}  // namespace brenlow::testing
