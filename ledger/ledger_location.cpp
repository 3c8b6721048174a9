// Where a ledger lives, from the text of a setting, --ledger or
// BRENLOW_LEDGER.
//
// The text is read so that no mistyped server address can ever become a
// file: anything that looks like a URI (a scheme before a colon, or "://"
// anywhere) is PostgreSQL's exact scheme or "sqlite:", and anything with
// "=" is a libpq keyword string; both are checked with libpq's own parser.
// Only what is left is a file path.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>
#include <set>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/libpq_library.h"
#include "platform/paths/state_folder.h"

namespace brenlow {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The scheme of a URI-like text ("postgresq" of "postgresq://..."), or
// nothing.
std::optional<std::string_view> SchemeOf(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return text.substr(0, i);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every text of the location that may be a password: a URI's user
// information after its colon (also in a mistyped URI), and the value of a
// "password" keyword or parameter; raw and percent-decoded.
std::set<std::string> SecretsOf(std::string_view location) {
  std::set<std::string> secrets;
  for (size_t at = location.find('@'); at != std::string_view::npos;
       at = location.find('@', at + 1)) {
    size_t start = location.find_last_of(":/", at == 0 ? 0 : at - 1);
    if (start == std::string_view::npos || location[start] != ':') continue;
    std::string_view secret = location.substr(start + 1, at - start - 1);
    if (!secret.empty()) secrets.insert(std::string(secret));
  }
  static const std::regex kKeyword(R"(password\s*=\s*('(?:[^'\\]|\\.)*'|[^\s&]*))",
                                   std::regex::icase);
  std::string text(location);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kKeyword);
       it != std::sregex_iterator(); ++it) {
    std::string value = (*it)[1].str();
    if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
    if (!value.empty()) secrets.insert(value);
  }
  std::set<std::string> all = secrets;
  for (const std::string& secret : secrets) all.insert(PercentDecoded(secret));
  all.erase(std::string());
  return all;
}

// A PostgreSQL location checked by libpq's parser; its message masked.
std::optional<LedgerLocation> Postgres(std::string_view text, std::string& error) {
  std::string connection(text);
  const LibpqFunctions* pq = Libpq(error);
  if (pq == nullptr) return std::nullopt;
  char* message = nullptr;
  PQconninfoOption* options = pq->conninfoParse(connection.c_str(), &message);
  if (options == nullptr) {
    std::string reason = message ? message : "out of memory";
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    pq->freemem(message);
    error = MaskSecrets("not a PostgreSQL connection string: " + reason, connection);
    return std::nullopt;
  }
  pq->conninfoFree(options);
  return LedgerLocation{LedgerLocation::Kind::kPostgres, connection};
}

}  // namespace

std::optional<LedgerLocation> ParseLedgerLocation(std::string_view text, std::string& error) {
  if (text.empty()) {
    std::string path = DefaultLedgerPath();
    if (path.empty()) {
      error = "no home directory for the default ledger file; set XDG_STATE_HOME or --ledger";
      return std::nullopt;
    }
    return LedgerLocation{LedgerLocation::Kind::kSqlite, path};
  }
  if (std::isspace(static_cast<unsigned char>(text.front())) ||
      std::isspace(static_cast<unsigned char>(text.back()))) {
    error = "the ledger location begins or ends with a space";
    return std::nullopt;
  }
  if (StartsWith(text, "postgresql://") || StartsWith(text, "postgres://")) {
    return Postgres(text, error);
  }
  if (StartsWithNoCase(text, "sqlite:")) {
    text.remove_prefix(7);
    if (text.empty()) {
      error = "sqlite: names no file";
      return std::nullopt;
    }
    return LedgerLocation{LedgerLocation::Kind::kSqlite, std::string(text)};
  }
  if (std::optional<std::string_view> scheme = SchemeOf(text)) {
    error = "unknown ledger scheme \"" + MaskSecrets(*scheme, text) +
            ":\": a PostgreSQL server is postgresql://... or postgres://... (lower case), a "
            "SQLite file a path or sqlite:PATH (a file whose name has a colon: ./NAME)";
    return std::nullopt;
  }
  if (text.find("://") != std::string_view::npos) {
    error =
        "the ledger location contains \"://\" but is no postgresql:// URI; a SQLite file "
        "whose path has it: sqlite:PATH";
    return std::nullopt;
  }
  // A libpq keyword string: "host=... dbname=...".
  if (text.find('=') != std::string_view::npos) return Postgres(text, error);
  return LedgerLocation{LedgerLocation::Kind::kSqlite, std::string(text)};
}

std::string DefaultLedgerPath() {
  std::filesystem::path state = StateFolder();
  if (state.empty()) return {};
  return (state / "ledger.sqlite").string();
}

std::string ConfiguredLedger(std::string_view setting) {
  const char* variable = std::getenv(std::string(kLedgerEnvironmentVariable).c_str());
  if (variable != nullptr && variable[0] != '\0') return variable;
  return std::string(setting);
}

std::string RedactLocation(std::string_view text) {
  std::string redacted = MaskSecrets(text, text);
  // postgresql://user:secret@host -> postgresql://user:***@host
  static const std::regex kUriPassword(R"(^(postgres(?:ql)?://[^:/@?]*:)[^@/?]*@)",
                                       std::regex::icase);
  redacted = std::regex_replace(redacted, kUriPassword, "$1***@");
  // password=secret or password='se cret' (keyword form, URI parameters)
  static const std::regex kKeywordPassword(R"((password\s*=\s*)('[^']*'|[^\s&]*))",
                                           std::regex::icase);
  return std::regex_replace(redacted, kKeywordPassword, "$1***");
}

std::string MaskSecrets(std::string_view message, std::string_view location) {
  std::string masked(message);
  // Longest first, so a password that contains another candidate is masked
  // whole.
  std::set<std::string> secrets = SecretsOf(location);
  std::vector<std::string> ordered(secrets.begin(), secrets.end());
  std::sort(ordered.begin(), ordered.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : ordered) {
    if (secret == "***") continue;
    for (size_t at = masked.find(secret); at != std::string::npos;
         at = masked.find(secret, at + 3)) {
      masked.replace(at, secret.size(), "***");
    }
  }
  return masked;
}

}  // namespace brenlow
