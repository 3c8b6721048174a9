// A store for secrets (the control connection's password), kept apart from
// the plain settings. The production form is the OS secret store through
// QtKeychain (keychain_secret_store.h); tests use a store of their own.
#pragma once

#include <QByteArray>
#include <QString>

namespace brenlow {

class SecretStore {
 public:
  enum class Result {
    kOk,           // read or written
    kNotFound,     // no entry under the key
    kUnavailable,  // no secret store on this system
    kFailed,       // the store refused (access denied, other error)
  };

  virtual ~SecretStore() = default;
  // Reads the entry `key` into `value` (untouched unless kOk). `error`
  // receives a readable reason for any result but kOk.
  virtual Result Read(const QString& key, QByteArray& value, QString* error) = 0;
  virtual Result Write(const QString& key, const QByteArray& value, QString* error) = 0;
};

}  // namespace brenlow
