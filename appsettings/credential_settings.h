// The control connection's login settings: the user name (default "admin")
// in QSettings and the password (default "80461") in a SecretStore, never in
// a plain file, log or on screen. Each is at most 31 bytes in GBK, the form
// it takes in a LoginRequest; a longer value is refused with a readable
// error and the stored value stays as it was.
//
// Without a secret store the password reads as the default and a change is
// refused. A stored value that is not valid (edited by hand, not GBK) also
// reads as the default, so it never reaches a login.
//
// The core never reads these settings: the front end loads Credentials here
// and hands them to server::Create.
#pragma once

#include <QSettings>
#include <QString>
#include <memory>

#include "control/credentials.h"
#include "platform/settings/secret_store.h"

namespace brenlow {

inline constexpr const char* kSettingsOrganisation = "应用程序向导生成的本地应用程序";
inline constexpr const char* kSettingsApplication = "brenlow";
inline constexpr const char* kUserNameSettingKey = "control/userName";
inline constexpr const char* kPasswordSecretKey = "control/password";
inline constexpr const char* kSecretService = "brenlow";
// Whether a legacy device's gateway is looked up over the control connection
// (with the stored login) during a search. On unless set to false: a line
// that needs no gateway column turns it off, and no login then leaves the
// station during a search.
inline constexpr const char* kGatewayLookupSettingKey = "discovery/legacyGatewayLookup";

// The application's own settings location.
std::unique_ptr<QSettings> OpenApplicationSettings();

class CredentialSettings {
 public:
  // Both must outlive this object.
  CredentialSettings(QSettings& settings, SecretStore& secrets);

  // The values for a login, GBK. Never fails: defaults stand in for what is
  // missing, invalid or unreadable.
  Credentials Load() const;
  // The user name for showing (the password is never shown).
  QString UserName() const;

  // False, with the reason in `error`, when the value is longer than 31 GBK
  // bytes, has a character GBK cannot hold, or cannot be stored.
  bool SetUserName(const QString& userName, QString* error);
  bool SetPassword(const QString& password, QString* error);

  // The legacy gateway lookup setting (kGatewayLookupSettingKey).
  bool LegacyGatewayLookup() const;
  void SetLegacyGatewayLookup(bool on);

 private:
  QSettings& settings_;
  SecretStore& secrets_;
};

}  // namespace brenlow
