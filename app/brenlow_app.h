// CBrenlowApp, the application object: names the settings location, runs
// the main window modally and lets the process end when it closes, without
// a message loop of its own.
#pragma once

#include <QApplication>
#include <QSettings>
#include <chrono>
#include <functional>
#include <memory>

#include "app/address_checks.h"
#include "app/dialog_opener.h"
#include "app/doctor_dialog.h"
#include "control/credentials.h"
#include "platform/velmor_ex/packet_library.h"

namespace brenlow {

class CBrenlowDlg;

inline constexpr const char* kSettingsLocation = "应用程序向导生成的本地应用程序";

class CBrenlowApp : public QApplication {
  Q_OBJECT

 public:
  // Reads the control connection's credentials; called at each use (each
  // search's legacy gateway lookups, each initialisation dialog), so a
  // changed login applies without a restart.
  using CredentialsSource = std::function<Credentials()>;

  // `library`: the packet library the main window lists and captures with.
  CBrenlowApp(int& argc, char** argv, PacketLibrary& library, CredentialsSource credentials);

  // Runs the main window modally; returns false once it has closed, so the
  // caller ends the process.
  bool InitInstance();

  // Whether searches look up legacy gateways, asked at each search (unset:
  // they do).
  void SetGatewayLookupSetting(std::function<bool()> setting) {
    gatewayLookupOn_ = std::move(setting);
  }

  // Called with the main window once it exists, before it runs (the demo
  // drives it from here).
  void SetMainWindowHook(std::function<void(CBrenlowDlg&)> hook) {
    mainWindowHook_ = std::move(hook);
  }
  // Where the main window remembers its size and columns (opened once the
  // settings location is named); none by default.
  using WindowSettingsSource = std::function<std::unique_ptr<QSettings>()>;
  void SetWindowSettings(WindowSettingsSource source) { windowSettings_ = std::move(source); }
  // What the window's search diagnosis runs with (default: the machine's
  // sysfs and addresses, three seconds per adapter).
  void SetDoctorSetup(const DoctorSetup& setup) { doctorSetup_ = setup; }
  // How long each device of a batch may take to report its new address.
  void SetBatchVerifyWait(std::chrono::milliseconds wait) { batchVerifyWait_ = wait; }

 private:
  PacketLibrary& library_;
  CredentialsSource credentials_;
  std::function<bool()> gatewayLookupOn_;
  std::function<void(CBrenlowDlg&)> mainWindowHook_;
  WindowSettingsSource windowSettings_;
  DoctorSetup doctorSetup_;
  std::chrono::milliseconds batchVerifyWait_ = AddressChecks::kDefaultWait;
};

}  // namespace brenlow
