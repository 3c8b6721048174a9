// brenlow-cli on the real adapters (libpcap), the GUI's credential store and
// the standard streams. Raw capture needs CAP_NET_RAW; grant it with
//   setcap cap_net_raw,cap_net_admin+eip brenlow-cli
#include <QCoreApplication>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "appsettings/credential_settings.h"
#include "ledger/ledger.h"
#include "platform/settings/keychain_secret_store.h"
#include "platform/velmor_ex/pcap_backend.h"
#include "provisioning/mac_allocator.h"

int main(int argc, char** argv) {
  // The secret store's jobs run in a local event loop of the application.
  QCoreApplication application(argc, argv);
  std::vector<std::string> arguments(argv + 1, argv + argc);

  std::unique_ptr<QSettings> settings = brenlow::OpenApplicationSettings();
  brenlow::KeychainSecretStore secrets(QString::fromUtf8(brenlow::kSecretService));
  brenlow::CredentialSettings credentials(*settings, secrets);
  brenlow::PcapPacketLibrary library;

  // The counter file lives beside the program, as the main window's does.
  std::filesystem::path directory =
      std::filesystem::path(QCoreApplication::applicationFilePath().toStdString()).parent_path();
  brenlow::cli::Environment env{library,
                                credentials,
                                std::cin,
                                std::cout,
                                std::cerr,
                                brenlow::MacCounterFiles::ForExecutableDirectory(directory)};
  // The production ledger and the station's name: the GUI's settings,
  // BRENLOW_LEDGER over the setting; --ledger and --station over both.
  auto setting = [&settings](std::string_view key) {
    return settings->value(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())))
        .toString()
        .toStdString();
  };
  env.ledger = brenlow::ConfiguredLedger(setting(brenlow::kLedgerSettingKey));
  env.station = setting(brenlow::kStationSettingKey);
  return brenlow::cli::Run(arguments, env);
}
