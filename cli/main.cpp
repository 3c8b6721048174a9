// brenlow-cli on the real adapters (libpcap), the GUI's credential store
// (the OS secret store) and the standard streams. Raw capture needs
// CAP_NET_RAW; grant it with
//   setcap cap_net_raw,cap_net_admin+eip brenlow-cli
#include "appsettings/credential_settings.h"
#include "cli/process_main.h"
#include "platform/settings/keychain_secret_store.h"

int main(int argc, char** argv) {
  brenlow::KeychainSecretStore secrets(QString::fromUtf8(brenlow::kSecretService));
  return brenlow::cli::RunProcess(argc, argv, secrets);
}
