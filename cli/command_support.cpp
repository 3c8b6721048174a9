#include "cli/command_support.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <optional>
#include <string>

#include "appsettings/credential_settings.h"
#include "control/credentials.h"

namespace brenlow::cli {

int Fail(Environment& env, int code, std::string_view text) {
  env.err << "brenlow-cli: " << text << '\n';
  env.err.flush();
  return code;
}

std::string EscapeTextField(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          escaped += "\\x";
          escaped += kHex[byte >> 4];
          escaped += kHex[byte & 0xf];
        } else {
          escaped += c;  // printable ASCII and UTF-8 sequences as they are
        }
    }
  }
  return escaped;
}

bool ReadLineWithoutEcho(int fd, std::string& line) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return false;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the operator still sees the line end
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return false;
  line.clear();
  bool complete = false;
  for (;;) {
    char c;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (c == '\n') {
      complete = true;
      break;
    }
    line += c;
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  return complete || !line.empty();
}

bool ReadPasswordLine(Environment& env, std::string& line) {
  if (env.inFd >= 0 && ::isatty(env.inFd)) {
    env.err << "password: ";
    env.err.flush();
    if (!ReadLineWithoutEcho(env.inFd, line)) return false;
  } else if (!std::getline(env.in, line)) {
    return false;
  }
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
