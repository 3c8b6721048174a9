// Login credentials of the control connection and their check.
//
// The values are 8-bit (GBK) texts as they go on the wire. Each must fit a
// 32-byte LoginRequest field with its NUL, so a value of more than 31 bytes
// (or one holding a NUL byte, which would silently cut it) is refused before
// it can reach a login; nothing is ever truncated.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

inline constexpr size_t kMaxCredentialBytes = 31;
inline constexpr std::string_view kDefaultUserName = "admin";
inline constexpr std::string_view kDefaultPassword = "80461";

struct Credentials {
  std::string userName{kDefaultUserName};
  std::string password{kDefaultPassword};
};

// True when `value` may be used as a user name or password. Otherwise false,
// with the reason in `error` when one is given.
bool ValidateCredential(std::string_view value, std::string* error = nullptr);

// The GBK form of a typed (UTF-8) value when it may be used as a user name
// or password. Otherwise nothing, with the reason in `error` when one is
// given ("has a character that GBK cannot hold" or ValidateCredential's).
std::optional<std::string> CredentialFromUtf8(std::string_view utf8, std::string* error = nullptr);

// Both values valid.
bool ValidateCredentials(const Credentials& credentials, std::string* error = nullptr);

}  // namespace brenlow
