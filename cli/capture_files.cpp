#include "cli/capture_files.h"

#include <cerrno>
#include <cstring>

#include "cli/command_support.h"

namespace brenlow::cli {

bool FrameCapture::Open(const std::optional<std::string>& path) {
  if (!path) return true;
  if (path->empty() || !file_.Open(*path)) {
    Fail(base_, kExitUsage,
         "--pcap: cannot create " + (path->empty() ? "an empty path" : file_.Error()));
    return false;
  }
  tap_ = std::make_unique<PacketLibraryTap>(base_.library, file_);
  tapped_.emplace(Environment{*tap_, base_.settings, base_.in, base_.out, base_.err, base_.macFiles,
                              base_.timeouts, base_.inFd, base_.now, base_.ledger, base_.station});
  return true;
}

bool MessageTraceFile::Open(Environment& env, const std::optional<std::string>& path) {
  if (!path) return true;
  if (!path->empty()) file_.open(*path, std::ios::out | std::ios::trunc);
  if (path->empty() || !file_.is_open()) {
    Fail(env, kExitUsage,
         "--trace: cannot create " +
             (path->empty() ? std::string("an empty path") : *path + ": " + std::strerror(errno)));
    return false;
  }
  writer_ = std::make_unique<MessageTraceWriter>(file_, env.now);
  return true;
}

}  // namespace brenlow::cli
