// What the namespace-lab benchmarks share: a messenger that prints to
// stderr, entering a side's namespace, and reading devsim's report lines.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/messenger/messenger.h"

namespace brenlow::bench {

// Shows every text on stderr and answers every question with No.
class QuietMessenger : public Messenger {
 public:
  void Inform(std::string_view text) override {
    std::fprintf(stderr, "message: %.*s\n", int(text.size()), text.data());
  }
  bool Ask(std::string_view, std::string_view) override { return false; }
};

// Moves the calling thread (and the threads it starts from then on) into
// the network namespace `name`.
inline bool EnterNamespace(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

// The value of `key=` in a devsim report line.
inline std::optional<unsigned long long> Field(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(line.substr(at + key.size() + 1));
}

}  // namespace brenlow::bench
