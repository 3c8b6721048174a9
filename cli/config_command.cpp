// config: the stored login of the control connection, the same store the
// main window uses (user name in the settings, password in the OS secret
// store). The password is never printed.
#include <QString>
#include <optional>
#include <ostream>
#include <string>

#include "appsettings/credential_settings.h"
#include "cli/cli.h"
#include "cli/command_support.h"
#include "control/credentials.h"

namespace brenlow::cli {

namespace {

// A typed value that a login field can hold; the reason on stderr if not.
bool CheckCredential(Environment& env, std::string_view flag, const std::string& utf8) {
  std::string reason;
  if (CredentialFromUtf8(utf8, &reason)) return true;
  Fail(env, kExitUsage, std::string(flag) + ": " + reason);
  return false;
}

}  // namespace

int RunConfig(const ConfigOptions& options, Environment& env) {
  if (!options.user && !options.passwordStdin && !options.show && !options.gatewayLookup) {
    return Fail(env, kExitUsage,
                "config: give --user, --password-stdin, --gateway-lookup or --show");
  }
  std::string password;
  if (options.passwordStdin && !ReadPasswordLine(env, password)) {
    return Fail(env, kExitUsage, "--password-stdin: no password line on stdin");
  }
  // Both values are checked before either is stored.
  if (options.user && !CheckCredential(env, "--user", *options.user)) return kExitUsage;
  if (options.passwordStdin && !CheckCredential(env, "--password-stdin", password)) {
    return kExitUsage;
  }

  // The password first: the secret store is the one that may be missing,
  // and then nothing has changed.
  QString error;
  if (options.passwordStdin &&
      !env.settings.SetPassword(QString::fromStdString(password), &error)) {
    return Fail(env, kExitFailed, error.toStdString());
  }
  if (options.user && !env.settings.SetUserName(QString::fromStdString(*options.user), &error)) {
    return Fail(env, kExitFailed, error.toStdString());
  }
  if (options.gatewayLookup) env.settings.SetLegacyGatewayLookup(*options.gatewayLookup == "on");
  if (options.show) {
    env.out << "userName: " << env.settings.UserName().toStdString() << '\n';
    env.out << "gatewayLookup: " << (env.settings.LegacyGatewayLookup() ? "on" : "off") << '\n';
    env.out.flush();
  }
  return kExitOk;
}

}  // namespace brenlow::cli
