/*
 * Forks children that write lines into a pipe and collects those lines in the parent; call
 * ReadLines before WaitForChild, since a child blocked on a full pipe would never end.
 */
#include "tests/support/forked_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace brenlow::testing {

std::pair<pid_t, int> SpawnChild(const std::function<void(int out)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's own write end is closed by now; while it stayed open, ReadLines would never see
  // end of file.
  return {pid, fds[0]};
}

void WriteLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
}

std::vector<std::string> ReadLines(int fd, std::string text) {
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A last line without its newline, as a killed child may leave, is returned too.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int WaitForChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace brenlow::testing
