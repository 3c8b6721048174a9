// Credential settings over a temporary settings file and an in-memory
// secret store standing in for the OS one.
#include "appsettings/credential_settings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QMap>
#include <QTemporaryDir>

namespace brenlow {
namespace {

// Checks that a user name saved through the settings object lands in the ini file and a password
// in the secret store, and what loading gives when either is absent, invalid or unavailable. Each
// test starts with an empty temporary directory and an empty map that plays the store. Most go
// through the setters and then Load; some change the map, the settings or the availability flag
// directly to reach states the setters would not produce.
class FakeSecretStore : public SecretStore {
 public:
  bool available = true;
  QMap<QString, QByteArray> entries;

  Result Read(const QString& key, QByteArray& value, QString* error) override {
    if (!available) return Unavailable(error);
    if (!entries.contains(key)) return Result::kNotFound;
    value = entries.value(key);
    return Result::kOk;
  }
  Result Write(const QString& key, const QByteArray& value, QString* error) override {
    if (!available) return Unavailable(error);
    entries.insert(key, value);
    return Result::kOk;
  }

 private:
  static Result Unavailable(QString* error) {
    if (error) *error = QStringLiteral("no secret store is available on this system");
    return Result::kUnavailable;
  }
};

class CredentialSettingsTest : public ::testing::Test {
 protected:
  QString Path() const { return dir.filePath(QStringLiteral("brenlow.ini")); }
  // QSettings may hold changes in memory, so sync writes them out before the raw bytes are read.
  QByteArray FileContents() {
    settings.sync();
    QFile file(Path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // The order of these members matters: settings needs the path from dir, and credentials is built
  // from settings and secrets. Destruction runs in reverse, so the directory is removed after the
  // settings object has finished with its file.
  QTemporaryDir dir;
  QSettings settings{Path(), QSettings::IniFormat};
  FakeSecretStore secrets;
  CredentialSettings credentials{settings, secrets};
};

TEST_F(CredentialSettingsTest, DefaultsWhenNothingStored) {
  const Credentials loaded = credentials.Load();
  EXPECT_EQ(loaded.userName, "admin");
  EXPECT_EQ(loaded.password, "80461");
  EXPECT_EQ(credentials.UserName(), QStringLiteral("admin"));
}

TEST_F(CredentialSettingsTest, UserNameOf31BytesKeptAnd32Refused) {
  QString error;
  const QString name31(31, QChar('u'));
  ASSERT_TRUE(credentials.SetUserName(name31, &error)) << error.toStdString();
  EXPECT_FALSE(credentials.SetUserName(QString(32, QChar('v')), &error));
  EXPECT_TRUE(error.contains(QStringLiteral("31"))) << error.toStdString();

  // A second pair of objects on the same path must find the 31-byte name, which also shows that
  // the refused 32-byte one did not replace it.
  QSettings reopened(Path(), QSettings::IniFormat);
  CredentialSettings again(reopened, secrets);
  EXPECT_EQ(again.Load().userName, name31.toStdString());
}

// The limit counts GBK bytes, the form the name takes on the wire: 15
// Chinese characters are 30 bytes, 16 are 32.
TEST_F(CredentialSettingsTest, UserNameLimitCountsGbkBytes) {
  const QString unit = QStringLiteral("管");
  QString error;
  ASSERT_TRUE(credentials.SetUserName(unit.repeated(15), &error)) << error.toStdString();
  // Load gives the GBK bytes, two for each of the 15 characters, while UserName below gives the
  // text back as characters.
  EXPECT_EQ(credentials.Load().userName.size(), 30u);
  EXPECT_FALSE(credentials.SetUserName(unit.repeated(16), &error));
  EXPECT_EQ(credentials.UserName(), unit.repeated(15));
}

TEST_F(CredentialSettingsTest, PasswordGoesToSecretStoreOnly) {
  QString error;
  const QString password31 = QStringLiteral("pw-0123456789-0123456789-012345");
  ASSERT_EQ(password31.size(), 31);
  ASSERT_TRUE(credentials.SetPassword(password31, &error)) << error.toStdString();
  EXPECT_EQ(credentials.Load().password, password31.toStdString());
  // The password is plain ASCII, so if it had been written to the ini file its bytes would appear
  // there unchanged.
  EXPECT_FALSE(FileContents().contains(password31.toUtf8()));

  // One more character makes 32 bytes; the refusal must leave the stored password as it was.
  EXPECT_FALSE(credentials.SetPassword(password31 + QStringLiteral("x"), &error));
  EXPECT_TRUE(error.contains(QStringLiteral("31"))) << error.toStdString();
  EXPECT_EQ(credentials.Load().password, password31.toStdString());
}

TEST_F(CredentialSettingsTest, NoSecretStoreUsesDefaultAndRefusesChange) {
  secrets.available = false;
  QString error;
  EXPECT_FALSE(credentials.SetPassword(QStringLiteral("n3w"), &error));
  EXPECT_TRUE(error.contains(QStringLiteral("secret store"))) << error.toStdString();
  EXPECT_EQ(credentials.Load().password, "80461");
  EXPECT_FALSE(FileContents().contains("n3w"));
}

TEST_F(CredentialSettingsTest, InvalidStoredValuesReadAsDefaults) {
  // Both values are 40 long, over the limit of 31, and are planted past the setters, so only the
  // check made while loading can turn them into defaults.
  settings.setValue(QString::fromUtf8(kUserNameSettingKey), QString(40, QChar('x')));
  secrets.entries.insert(QString::fromUtf8(kPasswordSecretKey), QByteArray(40, 'y'));
  const Credentials loaded = credentials.Load();
  EXPECT_EQ(loaded.userName, "admin");
  EXPECT_EQ(loaded.password, "80461");
}

}  // namespace
}  // namespace brenlow
