// brenlow: the device browser on the PC's real Ethernet adapters (libpcap).
#include "app/brenlow_app.h"
#include "appsettings/credential_settings.h"
#include "platform/settings/keychain_secret_store.h"
#include "platform/velmor_ex/pcap_backend.h"

int main(int argc, char** argv) {
  // Declared before the app so that it is destroyed after it.
  brenlow::PcapPacketLibrary library;
  // Each call opens the settings and the secret store afresh and keeps neither, so the login is
  // the one stored at that moment.
  brenlow::CBrenlowApp app(argc, argv, library, [] {
    std::unique_ptr<QSettings> settings = brenlow::OpenApplicationSettings();
    brenlow::KeychainSecretStore secrets(QString::fromUtf8(brenlow::kSecretService));
    return brenlow::CredentialSettings(*settings, secrets).Load();
  });
  app.SetGatewayLookupSetting([] {
    std::unique_ptr<QSettings> settings = brenlow::OpenApplicationSettings();
    brenlow::KeychainSecretStore secrets(QString::fromUtf8(brenlow::kSecretService));
    return brenlow::CredentialSettings(*settings, secrets).LegacyGatewayLookup();
  });
  app.SetWindowSettings([] { return brenlow::OpenApplicationSettings(); });
  // The callbacks above are all handed over before this call.
  app.InitInstance();
  return 0;
}
