#include "cli/process_main.h"

#include <unistd.h>

#include <QCoreApplication>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/settings/credential_settings.h"
#include "platform/velmor_ex/pcap_backend.h"
#include "provisioning/mac_allocator.h"

namespace brenlow::cli {

int RunProcess(int argc, char** argv, SecretStore& secrets) {
  // The OS secret store's jobs run in a local event loop of the application.
  QCoreApplication application(argc, argv);
  std::vector<std::string> arguments(argv + 1, argv + argc);

  std::unique_ptr<QSettings> settings = OpenApplicationSettings();
  CredentialSettings credentials(*settings, secrets);
  PcapPacketLibrary library;

  // The counter file lives beside the program, as the main window's does.
  std::filesystem::path directory =
      std::filesystem::path(QCoreApplication::applicationFilePath().toStdString()).parent_path();
  Environment env{library,
                  credentials,
                  std::cin,
                  std::cout,
                  std::cerr,
                  MacCounterFiles::ForExecutableDirectory(directory)};
  env.inFd = STDIN_FILENO;
  return Run(arguments, env);
}

}  // namespace brenlow::cli
