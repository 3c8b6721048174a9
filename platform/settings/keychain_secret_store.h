// SecretStore on the OS secret store (Secret Service / KWallet on Linux, the
// Credential Store on Windows) through QtKeychain. There is no insecure
// fallback: without a secret store every call reports kUnavailable and
// nothing is written anywhere else.
//
// Each call runs QtKeychain's job in a local event loop, so a
// QCoreApplication must exist; call from the thread that owns it.
#pragma once

#include "platform/settings/secret_store.h"

namespace brenlow {

class KeychainSecretStore : public SecretStore {
 public:
  explicit KeychainSecretStore(QString service);
  Result Read(const QString& key, QByteArray& value, QString* error) override;
  Result Write(const QString& key, const QByteArray& value, QString* error) override;

 private:
  QString service_;
};

}  // namespace brenlow
