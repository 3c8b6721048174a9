// What the lab benchmarks share: a messenger that prints to stderr, entering
// a lab namespace from this process, and reading devsim's report lines.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/messenger/messenger.h"
#include "platform/velmor_ex/packet_library.h"
#include "tests/support/namespace_lab.h"

namespace brenlow::bench {

// Operator messages go to stderr; questions are answered no.
class QuietMessenger : public Messenger {
 public:
  void Inform(std::string_view text) override {
    std::fprintf(stderr, "message: %.*s\n", static_cast<int>(text.size()), text.data());
  }
  bool Ask(std::string_view, std::string_view) override { return false; }
};

// Moves this process into the network namespace `name` (/run/netns/NAME).
inline bool EnterNamespace(const std::string& name) {
  int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool entered = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return entered;
}

// A namespace lab of its own for one benchmark run; null, with the reason
// on stderr and the exit code in `exitCode` (77: no lab on this machine),
// when none can be made.
inline std::unique_ptr<testing::NamespaceLab> CreateLab(const char* program, int& exitCode) {
  int status = 0;
  std::string output;
  std::unique_ptr<testing::NamespaceLab> lab =
      testing::NamespaceLab::Create(testing::NamespaceLab::UniqueId(), status, output);
  if (!lab) {
    std::fprintf(stderr, "%s: no lab (%d): %s\n", program, status, output.c_str());
    exitCode = status == testing::NamespaceLab::kUnsupported ? 77 : 1;
  }
  return lab;
}

// Enters the lab's pc side and lists its adapters, which must be the lab's
// veth end alone. False, with the reason on stderr (prefixed by `program`),
// when either fails. Everything after it (capture threads included) lives
// in the pc side.
inline bool EnterPcSide(const char* program, const std::string& pcNamespace, PacketLibrary& library,
                        AdapterTable& adapters) {
  if (!EnterNamespace(pcNamespace)) {
    std::fprintf(stderr, "%s: cannot enter %s\n", program, pcNamespace.c_str());
    return false;
  }
  library.ListAdapters(adapters);
  if (adapters.count != 1) {
    std::fprintf(stderr, "%s: expected the lab's veth end alone, found %d adapters\n", program,
                 adapters.count);
    return false;
  }
  return true;
}

// The value of `key=` in a devsim report line.
inline std::optional<unsigned long long> Field(const std::string& line, const std::string& key) {
  size_t at = line.find(key + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(line.substr(at + key.size() + 1));
}

}  // namespace brenlow::bench
