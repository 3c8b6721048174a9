/*
 * Finds the account's folders from environment variables first and the passwd entry second,
 * passing over paths that do not start with '/'.
 */
#include "platform/paths/state_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace brenlow {

std::filesystem::path HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r also returns 0 when the user has no entry, leaving found null. pw_dir points into
  // buffer, so the path must be built before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

std::filesystem::path StateFolder() {
  std::filesystem::path state;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    state = xdg;
  } else {
    std::filesystem::path home = HomeDirectory();
    if (home.empty()) return {};
    state = home / ".local" / "state";
  }
  return state / "brenlow";
}

}  // namespace brenlow
