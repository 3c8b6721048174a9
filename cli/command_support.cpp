#include "cli/command_support.h"

#include <istream>
#include <optional>
#include <string>

#include "control/credentials.h"
#include "appsettings/credential_settings.h"

namespace brenlow::cli {

int Fail(Environment& env, int code, std::string_view text) {
  env.err << "brenlow-cli: " << text << '\n';
  env.err.flush();
  return code;
}

bool ReadPasswordLine(Environment& env, std::string& line) {
  if (!std::getline(env.in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

namespace {

// The GBK form of a typed credential, checked as a login field.
bool ToWire(Environment& env, std::string_view what, std::string_view utf8, std::string& wire) {
  std::string reason;
  std::optional<std::string> gbk = CredentialFromUtf8(utf8, &reason);
  if (!gbk) {
    Fail(env, kExitUsage, std::string(what) + ": " + reason);
    return false;
  }
  wire = std::move(*gbk);
  return true;
}

}  // namespace

bool ResolveCredentials(const LoginOptions& login, Environment& env, Credentials& credentials) {
  std::string password;
  if (login.passwordStdin && !ReadPasswordLine(env, password)) {
    Fail(env, kExitUsage, "--password-stdin: no password line on stdin");
    return false;
  }
  // The store is read only for what the command line leaves open.
  Credentials resolved;
  if (!login.user || !login.passwordStdin) resolved = env.settings.Load();
  if (login.user && !ToWire(env, "--user", *login.user, resolved.userName)) return false;
  if (login.passwordStdin && !ToWire(env, "--password-stdin", password, resolved.password)) {
    return false;
  }
  credentials = std::move(resolved);
  return true;
}

}  // namespace brenlow::cli
