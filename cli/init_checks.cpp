/*
 * Screens the model, camera type and counter file options, each function on its own and with no
 * shared state. Fail's exit code is dropped here, so a caller that gets false must return
 * kExitUsage itself.
 */
#include "cli/init_checks.h"

#include <filesystem>
#include <system_error>

#include "cli/arguments.h"
#include "cli/command_support.h"
#include "provisioning/init_session.h"

namespace brenlow::cli {

bool CheckModel(Environment& env, const std::string& model) {
  // Built only to learn whether the text can be encoded, then thrown away.
  ModelRequest request;
  if (BuildModelRequest(model, request)) return true;
  Fail(env, kExitUsage, "--model: longer than 63 bytes in GBK, or has a character GBK cannot hold");
  return false;
}

bool CheckCameraType(Environment& env, const std::string& text, std::optional<int>& index) {
  index = FindCameraType(text);
  if (index) return true;
  Fail(env, kExitUsage, "--camera-type: no such camera type: " + text);
  return false;
}

bool CheckCounterFile(Environment& env, const std::optional<std::string>& counterFile,
                      bool createCounter) {
  if (counterFile && counterFile->empty()) {
    Fail(env, kExitUsage, "--counter-file: empty path");
    return false;
  }
  if (createCounter && !counterFile) {
    Fail(env, kExitUsage, "--create-counter: give the new file with --counter-file");
    return false;
  }
  // With neither option given, nothing is checked. The error_code overload returns false instead
  // of throwing, so a path that cannot be examined is also reported as missing.
  if (counterFile && !createCounter) {
    std::error_code ec;
    if (!std::filesystem::exists(*counterFile, ec)) {
      Fail(env, kExitUsage,
           "--counter-file: no such file: " + *counterFile +
               " (to start a new counter file at 0, add --create-counter)");
      return false;
    }
  }
  return true;
}

}  // namespace brenlow::cli
