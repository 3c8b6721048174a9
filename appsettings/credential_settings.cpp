/*
 * Keeps a login and the gateway lookup switch: user name and switch in QSettings, the password in
 * the secret store. Names and passwords pass ToCredential before they are stored and again when
 * read, so a stored value that is not a valid credential gives way to the default. Storage holds
 * the text as entered; Load returns the GBK form.
 */
#include "appsettings/credential_settings.h"

#include <optional>
#include <string>

namespace brenlow {
namespace {

// The GBK form of `text` when it is a valid credential.
std::optional<std::string> ToCredential(const QString& text, QString* error) {
  // Held in a named variable because the string_view below points into its buffer.
  const QByteArray utf8 = text.toUtf8();
  std::string reason;
  std::optional<std::string> gbk =
      CredentialFromUtf8(std::string_view(utf8.constData(), utf8.size()), &reason);
  if (!gbk && error) *error = QString::fromStdString(reason);
  return gbk;
}

}  // namespace

std::unique_ptr<QSettings> OpenApplicationSettings() {
  return std::make_unique<QSettings>(QString::fromUtf8(kSettingsOrganisation),
                                     QString::fromUtf8(kSettingsApplication));
}

CredentialSettings::CredentialSettings(QSettings& settings, SecretStore& secrets)
    : settings_(settings), secrets_(secrets) {}

QString CredentialSettings::UserName() const {
  const QVariant stored = settings_.value(QString::fromUtf8(kUserNameSettingKey));
  // The conversion serves only as a check here; the caller gets the stored text, not its GBK form.
  if (stored.isValid() && ToCredential(stored.toString(), nullptr)) return stored.toString();
  return QString::fromUtf8(kDefaultUserName.data(), kDefaultUserName.size());
}

Credentials CredentialSettings::Load() const {
  Credentials credentials;  // the defaults
  // Each part replaces its default on its own: if the password cannot be read, the stored user
  // name is still used with the default password.
  if (auto userName = ToCredential(UserName(), nullptr)) credentials.userName = *userName;

  QByteArray stored;
  if (secrets_.Read(QString::fromUtf8(kPasswordSecretKey), stored, nullptr) ==
      SecretStore::Result::kOk) {
    if (auto password = ToCredential(QString::fromUtf8(stored), nullptr)) {
      credentials.password = *password;
    }
  }
  return credentials;
}

bool CredentialSettings::SetUserName(const QString& userName, QString* error) {
  QString reason;
  if (!ToCredential(userName, &reason)) {
    if (error) *error = QStringLiteral("user name refused: ") + reason;
    return false;
  }
  settings_.setValue(QString::fromUtf8(kUserNameSettingKey), userName);
  // setValue only changes QSettings' memory; sync writes it out now, so the status checked next
  // reflects this write.
  settings_.sync();
  if (settings_.status() != QSettings::NoError) {
    if (error) *error = QStringLiteral("user name could not be stored");
    return false;
  }
  return true;
}

bool CredentialSettings::SetPassword(const QString& password, QString* error) {
  QString reason;
  if (!ToCredential(password, &reason)) {
    if (error) *error = QStringLiteral("password refused: ") + reason;
    return false;
  }
  if (secrets_.Write(QString::fromUtf8(kPasswordSecretKey), password.toUtf8(), &reason) !=
      SecretStore::Result::kOk) {
    if (error) *error = QStringLiteral("password not changed: ") + reason;
    return false;
  }
  return true;
}

bool CredentialSettings::LegacyGatewayLookup() const {
  // A key that was never stored reads as true, so lookups are on until switched off.
  return settings_.value(QString::fromUtf8(kGatewayLookupSettingKey), true).toBool();
}

void CredentialSettings::SetLegacyGatewayLookup(bool on) {
  settings_.setValue(QString::fromUtf8(kGatewayLookupSettingKey), on);
  settings_.sync();
}

}  // namespace brenlow
