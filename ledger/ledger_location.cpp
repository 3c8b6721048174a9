// Where a ledger lives, from the text of a setting, --ledger or
// BRENLOW_LEDGER.
#include <cstdlib>
#include <regex>

#include "ledger/ledger.h"
#include "platform/paths/state_folder.h"

namespace brenlow {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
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
  if (StartsWith(text, "postgresql://") || StartsWith(text, "postgres://")) {
    return LedgerLocation{LedgerLocation::Kind::kPostgres, std::string(text)};
  }
  if (StartsWith(text, "sqlite:")) {
    text.remove_prefix(7);
    if (text.empty()) {
      error = "sqlite: names no file";
      return std::nullopt;
    }
    return LedgerLocation{LedgerLocation::Kind::kSqlite, std::string(text)};
  }
  // A libpq keyword string: "host=... dbname=...".
  if (text.find('=') != std::string_view::npos) {
    return LedgerLocation{LedgerLocation::Kind::kPostgres, std::string(text)};
  }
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
  std::string redacted(text);
  // postgresql://user:secret@host -> postgresql://user:***@host
  static const std::regex kUriPassword(R"(^(postgres(?:ql)?://[^:/@?]*:)[^@/?]*@)");
  redacted = std::regex_replace(redacted, kUriPassword, "$1***@");
  // password=secret or password='se cret' (keyword form, URI parameters)
  static const std::regex kKeywordPassword(R"((password\s*=\s*)('[^']*'|[^\s&]*))");
  return std::regex_replace(redacted, kKeywordPassword, "$1***");
}

}  // namespace brenlow
