/*
 * Checks login texts in their GBK form, stopping at the first rule broken. Typed text is converted
 * first and then put through the same check as stored values, so both obey one limit.
 */
#include "control/credentials.h"

#include <cstring>

#include "platform/text/gbk.h"

namespace brenlow {

bool ValidateCredential(std::string_view value, std::string* error) {
  // 31 bytes pass and 32 fail, which leaves room for the NUL. An empty value passes.
  if (value.size() > kMaxCredentialBytes) {
    if (error) {
      *error = "too long: " + std::to_string(value.size()) + " bytes, at most " +
               std::to_string(kMaxCredentialBytes) + " allowed";
    }
    return false;
  }
  if (value.find('\0') != std::string_view::npos) {
    if (error) *error = "contains a NUL byte";
    return false;
  }
  return true;
}

std::optional<std::string> CredentialFromUtf8(std::string_view utf8, std::string* error) {
  // Convert before measuring, because the limit counts GBK bytes: 15 Chinese characters of three
  // UTF-8 bytes each are 45 bytes typed but 30 in GBK, and fit.
  std::optional<std::string> gbk = Utf8ToGbk(utf8);
  if (!gbk) {
    if (error) *error = "has a character that GBK cannot hold";
    return std::nullopt;
  }
  if (!ValidateCredential(*gbk, error)) return std::nullopt;
  return gbk;
}

bool ValidateCredentials(const Credentials& credentials, std::string* error) {
  std::string reason;
  if (!ValidateCredential(credentials.userName, &reason)) {
    if (error) *error = "user name " + reason;
    return false;
  }
  if (!ValidateCredential(credentials.password, &reason)) {
    if (error) *error = "password " + reason;
    return false;
  }
  return true;
}

}  // namespace brenlow
