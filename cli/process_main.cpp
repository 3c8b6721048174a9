#include "cli/process_main.h"

#include <unistd.h>

#include <QCoreApplication>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "appsettings/credential_settings.h"
#include "cli/cli.h"
#include "ledger/ledger.h"
#include "platform/host/background_close.h"
#include "platform/velmor_ex/pcap_backend.h"
#include "provisioning/mac_allocator.h"

namespace brenlow::cli {

int RunProcess(int argc, char** argv, SecretStore& secrets) {
  // A command is done when its work is: the kernel's teardown of its
  // capture sockets (tens of milliseconds each) is left to a helper rather
  // than waited out in the closes and the exit. Without the helper the
  // closes are this process's own, as they would be anyway.
  StartBackgroundCloser();
  // The OS secret store's jobs run in a local event loop of the application.
  QCoreApplication application(argc, argv);
  std::vector<std::string> arguments(argv + 1, argv + argc);

  std::unique_ptr<QSettings> settings = OpenApplicationSettings();
  CredentialSettings credentials(*settings, secrets);
  PcapPacketLibrary library;

  // The counter file lives beside the program, as the main window's does.
  std::filesystem::path directory =
      std::filesystem::path(QCoreApplication::applicationFilePath().toStdString()).parent_path();
  Environment env{library,   credentials, std::cin,
                  std::cout, std::cerr,   MacCounterFiles::ForExecutableDirectory(directory)};
  env.inFd = STDIN_FILENO;
  // The production ledger and the station's name: the GUI's settings,
  // BRENLOW_LEDGER over the setting; --ledger and --station over both.
  auto setting = [&settings](std::string_view key) {
    return settings->value(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())))
        .toString()
        .toStdString();
  };
  env.ledger = ConfiguredLedger(setting(kLedgerSettingKey));
  env.station = setting(kStationSettingKey);
  return Run(arguments, env);
}

}  // namespace brenlow::cli
