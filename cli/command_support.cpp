/*
 * Gives the commands error lines on stderr, escaping of foreign text for output, and the login of
 * a run. ResolveCredentials reads a password line when asked, from a silenced terminal or a plain
 * stream, takes the rest from the settings store and converts typed values to GBK through ToWire.
 * A failure on that path prints its reason and leaves the caller's credentials untouched.
 * EscapeTextField stands apart from this and works through its input once.
 */
#include "cli/command_support.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` (2 to
// 4 bytes, no overlong form, no surrogate, at most U+10FFFF), or 0.
size_t Utf8SequenceLength(std::string_view text, uint32_t& code) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // Needs at least one byte in text; the loop condition in EscapeTextField assures it.
  const unsigned char lead = byte(0);
  size_t length = 0;
  // Leads 0xc0 and 0xc1 could only begin overlong forms of ASCII, so the range starts at 0xc2.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  // Indexed by length: the smallest code point that needs that many bytes. The bytes e0 80 af look
  // like a sequence of three but give 0x2f, below 0x800, so the result is 0.
  const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

void AppendHexEscape(std::string& escaped, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  escaped += "\\x";
  escaped += kHex[byte >> 4];
  escaped += kHex[byte & 0xf];
}

}  // namespace

std::string EscapeTextField(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // A UTF-8 character as it is, unless it is a C1 control (U+0080 to
      // U+009F, which some terminals obey); bytes that are no UTF-8 one by one.
      uint32_t code = 0;
      // U+0085, the bytes c2 85, gives length 2 and code 0x85; that is below 0xa0, so both bytes
      // are escaped, as \xc2\x85.
      size_t length = Utf8SequenceLength(text.substr(i), code);
      if (length > 0 && code >= 0xa0) {
        escaped.append(text.substr(i, length));
        i += length;
        continue;
      }
      // Advancing by a single byte lets the next one be tried as the start of a character.
      if (length == 0) length = 1;
      for (size_t k = 0; k < length; ++k)
        AppendHexEscape(escaped, static_cast<unsigned char>(text[i + k]));
      i += length;
      continue;
    }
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
          AppendHexEscape(escaped, byte);
        } else {
          escaped += c;  // printable ASCII
        }
    }
    ++i;
  }
  return escaped;
}

bool ReadLineWithoutEcho(int fd, std::string& line) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return false;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the operator still sees the line end
  // TCSAFLUSH also discards input typed before the echo went off, so it does not become part of
  // the line.
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return false;
  line.clear();
  bool complete = false;
  for (;;) {
    char c;
    // Reading byte by byte stops right after the line end and leaves later input unread.
    ssize_t got = ::read(fd, &c, 1);
    // A signal may interrupt the read; without the retry the line would be cut short.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (c == '\n') {
      complete = true;
      break;
    }
    line += c;
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  // Enter alone gives true with an empty line. End of input or a read error gives false only if
  // nothing was typed.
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
  // Both ways of reading strip only the LF, so input with CRLF line ends would otherwise leave a
  // CR in the password.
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
  // Load fills both fields, and a given value then replaces its own. With both given, the store is
  // not read.
  if (!login.user || !login.passwordStdin) resolved = env.settings.Load();
  if (login.user && !ToWire(env, "--user", *login.user, resolved.userName)) return false;
  if (login.passwordStdin && !ToWire(env, "--password-stdin", password, resolved.password)) {
    return false;
  }
  credentials = std::move(resolved);
  return true;
}

}  // namespace brenlow::cli
